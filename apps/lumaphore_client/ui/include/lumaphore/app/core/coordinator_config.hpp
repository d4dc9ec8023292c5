#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaphore::app {

// The coordinator base URL fixed at build time (or the one the entry chose
// at start-up, see setCoordinatorUrl), trimmed of white space and of one
// trailing "/".
std::string coordinatorUrl();
// The URL fixed when the program was built.
std::string builtInCoordinatorUrl();
// Replaces the built-in URL for the rest of the run (none: back to it). Set
// once at start-up, before the first engine call.
void setCoordinatorUrl(std::optional<std::string> url);
// The same rule for any text.
std::string normaliseCoordinatorUrl(std::string_view url);

}  // namespace lumaphore::app
