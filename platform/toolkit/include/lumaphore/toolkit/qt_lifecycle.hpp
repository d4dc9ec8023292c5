#pragma once

// How Qt's application states map to lifecycle states.

#include <Qt>

#include "lumaphore/toolkit/lifecycle.hpp"

namespace lumaphore::toolkit {

LifecycleState lifecycle_state_from_qt(Qt::ApplicationState state);

}  // namespace lumaphore::toolkit
