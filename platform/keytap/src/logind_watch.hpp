#pragma once

// logind's requests and notices that concern a keyboard grab, read from the
// system bus (DBUS_SYSTEM_BUS_ADDRESS where set) on a thread of the watch's
// own: that this process's session lock (the Session's Lock signal) or that
// the system get ready to sleep (the Manager's PrepareForSleep(true)), and
// that such a lock is over (the Session's Unlock, PrepareForSleep(false), the
// Session's LockedHint property back to false).

#include <functional>
#include <memory>
#include <thread>

namespace lumaphore::platform::keytap {

enum class LogindNotice { LockRequested, LockOver };

class LogindWatch {
 public:
  // `on_notice` runs on the watch's thread for each notice. Without a
  // system bus or a logind session the watch says so in the log, once in
  // the process, and watches what it can.
  explicit LogindWatch(std::function<void(LogindNotice)> on_notice);
  // Ends the thread: `on_notice` does not run after it.
  ~LogindWatch();
  LogindWatch(const LogindWatch&) = delete;
  LogindWatch& operator=(const LogindWatch&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace lumaphore::platform::keytap
