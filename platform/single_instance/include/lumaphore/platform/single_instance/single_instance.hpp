#pragma once

// One running instance of the program per user.
//
// The first instance listens; a later one sends its message (one line of
// text, at most kMaxInstanceMessage bytes) and exits. The socket lives in
// the user's runtime folder ($XDG_RUNTIME_DIR, else a per-user name in the
// temporary folder), is made reachable by its owner only, and every peer's
// user id is checked against ours before a byte is read.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumaphore::platform::single_instance {

inline constexpr std::size_t kMaxInstanceMessage = 8192;

class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
};

// Linux: a Unix socket. Empty when another instance already listens (or the
// socket cannot be made). Messages arrive on the Qt event loop's thread.
// Needs a Qt application. `name` is the socket's file name.
std::unique_ptr<InstanceServer> listen(const std::string& name, std::function<void(std::string)> on_message);

// Sends `message` to the running instance; answers whether one took it.
bool send_to_running_instance(const std::string& name, const std::string& message,
                              std::chrono::milliseconds timeout);

// The socket's path for `name`.
std::string socket_path(const std::string& name);

}  // namespace lumaphore::platform::single_instance
