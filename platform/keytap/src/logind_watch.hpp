#pragma once

// logind's requests that concern a keyboard grab: that this process's
// session lock (the Session's Lock signal) or that the system get ready to
// sleep (the Manager's PrepareForSleep(true)), read from the system bus
// (DBUS_SYSTEM_BUS_ADDRESS where set) on a thread of the watch's own.

#include <functional>
#include <memory>
#include <thread>

namespace lumaphore::platform::keytap {

class LogindWatch {
 public:
  // `on_request` runs on the watch's thread for each request. Without a
  // system bus or a logind session the watch says so in the log, once in
  // the process, and watches what it can.
  explicit LogindWatch(std::function<void()> on_request);
  // Ends the thread: `on_request` does not run after it.
  ~LogindWatch();
  LogindWatch(const LogindWatch&) = delete;
  LogindWatch& operator=(const LogindWatch&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace lumaphore::platform::keytap
