#pragma once

#include <string>
#include <string_view>

namespace lumaphore::app {

// The coordinator base URL fixed at build time, trimmed of white space and
// of one trailing "/".
std::string coordinatorUrl();
// The same rule for any text.
std::string normaliseCoordinatorUrl(std::string_view url);

}  // namespace lumaphore::app
