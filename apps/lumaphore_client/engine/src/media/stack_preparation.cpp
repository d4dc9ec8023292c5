// The media stack's one-time preparation in the background. The first
// session of a process used to prepare the stack itself (its plug-ins and
// the libraries they bring up, the DTLS certificate: from a few hundred
// milliseconds to about two seconds, more on a cold disk) between the host's
// challenge and the viewer's answer. It now runs on a thread of its own from
// the first showing of the device list on, while the user chooses a
// computer; nothing waits for it there. A session that starts before it
// finished waits for it without holding a thread of its runtime (the stack's
// own set-up would wait for it inside the stack, where neither the session's
// time-out nor its stop reaches), then its first connection finds the stack
// prepared; the decoder sets its own tables up when it opens. A session that
// finds none begun (its thread could not start at the device list) begins it
// itself, the same way, rather than let its connection prepare the stack on
// a worker of its runtime. A failed preparation is not begun again: the
// stack keeps its outcome for the process and would only answer the same
// error. The quit waits for a preparation still running, up to its deadline
// however long it has run (a first run on a cold disk can take more than ten
// seconds): a process that ends must not find a thread halfway through the
// crypto libraries' set-up.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/quitting.hpp"
#include "lumaphore/video_decoder/ffmpeg.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"
#include "media/media.hpp"

namespace lumaphore::engine::media {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kPreparationTarget = "lumaphore_engine::media";
// The preparing thread's name (at most 15 bytes).
constexpr const char* kPreparationThreadName = "lumaphore-prep";

SteadyClock::time_point steady_now() { return SteadyClock::now(); }

struct PreparationState {
  std::mutex mutex;
  bool enabled = false;
  bool prepared = false;  // a preparation has succeeded
  bool failed = false;    // one has failed: none begins again
  StackPreparer preparer;
  detail::ThreadStarter start_thread;  // empty: a std::thread
};

// Lives for the process: a preparation that the quit no longer waited for
// (one still running at its deadline) may still end while the process exits.
PreparationState& preparation_state() {
  static auto* s = new PreparationState();
  return *s;
}

// Preparations begun and not yet ended (quit waits for them). Raised before
// the quit flag is looked at, so a quit that saw no preparation sees none
// begin afterwards.
std::atomic<int> g_running{0};
// The clock the preparations' times are taken on, and when the running one
// began on it.
std::atomic<detail::Now> g_now{&steady_now};
std::atomic<SteadyClock::rep> g_began_at{0};

std::chrono::milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(g_now.load()() - start);
}

Result<void, std::string> prepare_media_stack() {
  auto prepared = webrtc::prepare_stack();
  if (!prepared) return Err(prepared.error());
  // The process's first decoder would set its code tables up at the first
  // keyframe, on the way to the first picture.
  platform::video_decoder::system_decoder().prepare();
  return {};
}

void run_preparation(const StackPreparer& preparer) {
  ::pthread_setname_np(::pthread_self(), kPreparationThreadName);
  const auto start = g_now.load()();
  auto prepared = preparer();
  const auto ms = since(start).count();
  auto& state = preparation_state();
  if (!prepared) {
    {
      std::lock_guard lock(state.mutex);
      state.failed = true;
    }
    // Said once: no preparation begins after it. The sessions' connections
    // report the error too.
    log::warn(kPreparationTarget, "media stack preparation failed after {} ms: {}", ms, prepared.error());
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(state.mutex);
    first = !std::exchange(state.prepared, true);
  }
  if (first) log::info(kPreparationTarget, "media stack prepared in the background in {} ms", ms);
}

// What a call to begin one came to.
enum class Begun { begun, not_needed, quitting, no_thread };

// Begins one when it is on, none has succeeded or failed and none runs now.
// `why` gets the system's reason when its thread could not start.
Begun begin(std::string& why) {
  auto& s = preparation_state();
  std::lock_guard lock(s.mutex);
  // One at a time: the device list is fetched again every few seconds. A
  // failed one is not tried again: the stack would answer the same error.
  if (!s.enabled || s.prepared || s.failed || g_running.load() > 0) return Begun::not_needed;
  g_began_at.store(g_now.load()().time_since_epoch().count());
  g_running.fetch_add(1);
  if (quitting::begun()) {
    g_running.fetch_sub(1);
    return Begun::quitting;
  }
  StackPreparer preparer = s.preparer ? s.preparer : StackPreparer(&prepare_media_stack);
  std::function<void()> body = [preparer = std::move(preparer)] {
    run_preparation(preparer);
    g_running.fetch_sub(1);
  };
  try {
    auto thread = s.start_thread ? s.start_thread(std::move(body)) : std::thread(std::move(body));
    thread.detach();
  } catch (const std::system_error& e) {
    g_running.fetch_sub(1);
    why = e.what();
    log::warn(kPreparationTarget, "media stack preparation not begun: {}", why);
    return Begun::no_thread;
  }
  return Begun::begun;
}

}  // namespace

void enable_stack_preparation() {
  auto& s = preparation_state();
  std::lock_guard lock(s.mutex);
  s.enabled = true;
}

bool begin_stack_preparation() {
  std::string why;
  return begin(why) == Begun::begun;
}

Result<void, std::string> begin_stack_preparation_for_connection() {
  std::string why;
  switch (begin(why)) {
    case Begun::begun:
    case Begun::not_needed:
      return {};
    case Begun::quitting:
      return Err(std::string(quitting::kRefusal));
    case Begun::no_thread:
      break;
  }
  return Err(std::move(why));
}

int stack_preparations_running() { return g_running.load(); }

std::optional<std::chrono::milliseconds> stack_preparation_age() {
  if (g_running.load() == 0) return std::nullopt;
  return since(SteadyClock::time_point(SteadyClock::duration(g_began_at.load())));
}

namespace detail {

void set_stack_preparer(StackPreparer preparer) {
  auto& s = preparation_state();
  std::lock_guard lock(s.mutex);
  s.preparer = std::move(preparer);
}

void set_stack_preparation_thread_starter(ThreadStarter start) {
  auto& s = preparation_state();
  std::lock_guard lock(s.mutex);
  s.start_thread = std::move(start);
}

void set_stack_preparation_clock(Now now) { g_now.store(now != nullptr ? now : &steady_now); }

void reset_stack_preparation() {
  auto& s = preparation_state();
  std::lock_guard lock(s.mutex);
  s.enabled = false;
  s.prepared = false;
  s.failed = false;
  s.preparer = nullptr;
  s.start_thread = nullptr;
  g_now.store(&steady_now);
}

}  // namespace detail

}  // namespace lumaphore::engine::media
