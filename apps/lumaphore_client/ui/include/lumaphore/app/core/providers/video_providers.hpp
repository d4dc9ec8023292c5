#pragma once

// What the viewer's video bootstrap tells the viewer screen.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumaphore/toolkit/providers.hpp"

namespace lumaphore::app {

enum class VideoStreamStatus { connecting, streaming, reconnecting, failed };

// An action without arguments; null when absent. Compared by identity.
using RetryAction = std::shared_ptr<const std::function<void()>>;

extern const toolkit::StateProvider<VideoStreamStatus> videoStreamStatusProvider;
extern const toolkit::StateProvider<std::optional<std::string>> videoStatusMessageProvider;
extern const toolkit::StateProvider<RetryAction> videoRetryProvider;
extern const toolkit::StateProvider<std::optional<std::int64_t>> videoTextureIdProvider;

}  // namespace lumaphore::app
