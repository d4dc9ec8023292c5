#pragma once

#include "lumaphore/base/uuid.hpp"

namespace lumaphore::network {

using Uuid = lumaphore::Uuid;

}  // namespace lumaphore::network
