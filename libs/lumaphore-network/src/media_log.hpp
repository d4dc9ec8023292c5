#pragma once

#include <spdlog/spdlog.h>

namespace lumaphore::network {

// The logger "lumaphore_network::media" of the media path and the H.264
// receiver (defined with the receiver, which the fuzz target builds alone).
spdlog::logger& media_log();

}  // namespace lumaphore::network
