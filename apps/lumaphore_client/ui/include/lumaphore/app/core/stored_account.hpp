#pragma once

// Reads of the stored account: whether this computer is signed in, the
// account's e-mail address and this computer's device id. They come from the
// user's keychain, and a keychain read may block: the first read of each key
// asks the Secret Service over D-Bus, which may show an unlock prompt or not
// answer until the bus's time-out, and so may a read again once an earlier
// failure's back-off has passed. The reads therefore run one after another on
// a thread of their own, and each answer is handed back on the window's
// thread through the scheduler, while the window goes on drawing and taking
// input.
//
//   startStoredAccountReads(scheduler);   // once, at start-up
//   auto pending = readLoggedIn(url);
//   auto answer = co_await pending;        // on the window's thread
//   stopStoredAccountReads();              // when the application goes, before the scheduler
//   endStoredAccountReads(kStoredAccountReadWaitAtQuit);   // at quit, before the engine's

#include <chrono>
#include <optional>
#include <string>

#include "lumaphore/app/engine/types.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/scheduler.hpp"

namespace lumaphore::app {

// From now on the reads run on the reading thread and their answers are
// posted to `scheduler` (the window's). Before this, and after
// stopStoredAccountReads, a read is made at once on the calling thread.
void startStoredAccountReads(toolkit::Scheduler* scheduler);
// No answer is delivered after this: the futures still waiting are abandoned
// (on the calling thread, the window's), the reads not yet begun are never
// made, and a read still running finishes on its thread and is dropped; the
// thread then ends.
void stopStoredAccountReads();
// How long the quit waits for a keychain read still running (within the
// shell's bound for the whole quit: the engine's end gets what is left).
inline constexpr std::chrono::milliseconds kStoredAccountReadWaitAtQuit{1000};
// The quit: stopStoredAccountReads, then waits for the reading thread to
// end and joins it, so that no read runs in the engine while the program
// ends. False when a read still ran after `limit` (blocked on the keychain):
// the thread is then left to end by itself once the read returns.
bool endStoredAccountReads(std::chrono::milliseconds limit);
// Whether no read is queued or running (tests wait for it before they let
// the fake engine go).
bool storedAccountReadsIdle();

toolkit::Future<engine::EngineResult<bool>> readLoggedIn(std::string coordinatorUrl);
toolkit::Future<engine::EngineResult<std::optional<std::string>>> readStoredEmail(std::string coordinatorUrl);
toolkit::Future<engine::EngineResult<std::optional<std::string>>> readLocalDeviceId(std::string coordinatorUrl);

}  // namespace lumaphore::app
