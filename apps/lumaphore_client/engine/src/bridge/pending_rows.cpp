// Weak definitions of every engine API function: until an area defines a
// function in its own source file, its row answers with a panic
// "not implemented: <name>". A definition elsewhere in the engine replaces
// the weak one at link time (the engine is always linked whole).

#include "bridge/api.hpp"
#include "core/panic.hpp"

namespace lumaphore::engine::api {

#define LUMAPHORE_PENDING_UNPAREN_(...) __VA_ARGS__
#define LUMAPHORE_PENDING_ROW_(id_, name_, mode_, args_, result_, error_, names_) \
  __attribute__((weak)) Outcome<id_> name_(LUMAPHORE_PENDING_UNPAREN_ args_) { panic("not implemented: " #name_); }
LUMAPHORE_ENGINE_FUNCTIONS(LUMAPHORE_PENDING_ROW_)
#undef LUMAPHORE_PENDING_ROW_

}  // namespace lumaphore::engine::api
