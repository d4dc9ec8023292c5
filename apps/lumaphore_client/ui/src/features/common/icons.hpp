#pragma once

// The screens' icons are the widget kit's.

#include "lumaphore/ui/icons.hpp"

namespace lumaphore::app {
namespace icons = ui::icons;
}  // namespace lumaphore::app
