#pragma once

#include <string>
#include <string_view>

namespace lumaphore::app {

// The control address used while no session grant is present.
inline constexpr const char* kDefaultHostControlAddr = "192.168.0.10:9847";

// The media address of a control address: the text before the first ":"
// followed by ":9848".
std::string mediaAddrFromControl(std::string_view controlAddr);

}  // namespace lumaphore::app
