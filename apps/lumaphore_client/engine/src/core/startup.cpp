// Engine start-up: init_app sets logging up, turns on backtraces for panic
// reports and lets the first device list begin the media stack's
// preparation in the background; greet is a test function of the boundary.

#include "bridge/api.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "media/media.hpp"

namespace lumaphore::engine::api {

void init_app() {
  log::init();
  enable_panic_backtraces();
  // Only a flag: the preparation itself begins with the first device list.
  media::enable_stack_preparation();
}

text greet(text name) { return "Hello, " + name + "!"; }

}  // namespace lumaphore::engine::api
