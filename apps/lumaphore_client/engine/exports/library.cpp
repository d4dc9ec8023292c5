// liblumaphore_engine.so: the engine's internal library linked whole, with
// only its C exports ("engine_*" for the user interface, "lumaphore_*" for
// the shell) visible (exports.map).

#include "lumaphore/engine/boundary.h"

static_assert(LUMAPHORE_CONTENT_HASH == 0x7EE085FC);
