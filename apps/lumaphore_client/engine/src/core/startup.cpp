// Engine start-up: init_app sets logging up and turns on backtraces for
// panic reports; greet is a test function of the boundary.

#include "bridge/api.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"

namespace lumaphore::engine::api {

void init_app() {
  log::init();
  enable_panic_backtraces();
}

text greet(text name) { return "Hello, " + name + "!"; }

}  // namespace lumaphore::engine::api
