// Engine start-up: init_app sets logging up, turns on backtraces for panic
// reports and begins the media stack's preparation; greet is a test function
// of the boundary.

#include "bridge/api.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "media/media.hpp"

namespace lumaphore::engine::api {

void init_app() {
  log::init();
  enable_panic_backtraces();
  // Off the path between a click on a computer and its first picture.
  media::warm_up_media_stack();
}

text greet(text name) { return "Hello, " + name + "!"; }

}  // namespace lumaphore::engine::api
