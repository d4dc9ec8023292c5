#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "lumaphore/identity/auth.hpp"

namespace lumaphore::identity {

// State shared by every copy of one session.
struct AuthSession::Shared {
  // One refresh at a time: with rotating refresh tokens two refreshes with
  // the same stored token would leave a dead one stored.
  std::mutex refresh_mutex;
  std::condition_variable refresh_done;
  bool refresh_in_flight = false;
  uint64_t refresh_generation = 0;
  std::optional<Result<std::string, IdentityError>> last_refresh;
  // Registrations run one at a time so the stored key matches the stored id.
  std::mutex registration_mutex;
};

}  // namespace lumaphore::identity
