// The media stack's one-time preparation beside a connect request. The
// first session of a process used to prepare the stack itself (its plug-ins
// and the libraries they bring up, the DTLS certificate: from a few hundred
// milliseconds to about two seconds) between the host's challenge and the
// viewer's answer. A connect request waits for the coordinator and the
// host's approval anyway; the preparation runs in that time, on a thread
// that the request joins before it answers, so nothing of it is left
// running once the call has returned (a process that ends must not find a
// thread halfway through the crypto libraries' set-up).

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "lumaphore/video_decoder/ffmpeg.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"
#include "media/media.hpp"

namespace lumaphore::engine::media {

namespace {

constexpr std::string_view kPreparationTarget = "lumaphore_engine::media";
// The preparing thread's name (at most 15 bytes).
constexpr const char* kPreparationThreadName = "lumaphore-prep";

struct PreparationState {
  std::mutex mutex;
  bool enabled = false;
  bool prepared = false;  // a preparation has succeeded
  StackPreparer preparer;
};

PreparationState& preparation_state() {
  static PreparationState s;
  return s;
}

// Preparations begun and not yet ended (quit waits for them).
std::atomic<int> g_running{0};

Result<void, std::string> prepare_media_stack() {
  auto prepared = webrtc::prepare_stack();
  if (!prepared) return Err(prepared.error());
  // The process's first decoder would set its code tables up at the first
  // keyframe, on the way to the first picture.
  platform::video_decoder::system_decoder().prepare();
  return {};
}

}  // namespace

StackPreparation::StackPreparation(StackPreparation&& other) noexcept : thread_(std::move(other.thread_)) {}

StackPreparation& StackPreparation::operator=(StackPreparation&& other) noexcept {
  if (this != &other) {
    wait();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

StackPreparation::~StackPreparation() { wait(); }

void StackPreparation::wait() {
  if (thread_.joinable()) thread_.join();
}

void enable_stack_preparation() {
  auto& s = preparation_state();
  std::lock_guard lock(s.mutex);
  s.enabled = true;
}

StackPreparation begin_stack_preparation() {
  auto& s = preparation_state();
  StackPreparer preparer;
  {
    std::lock_guard lock(s.mutex);
    if (!s.enabled || s.prepared) return {};
    preparer = s.preparer ? s.preparer : StackPreparer(&prepare_media_stack);
  }
  StackPreparation handle;
  g_running.fetch_add(1);
  try {
    handle.thread_ = std::thread([preparer = std::move(preparer)] {
      struct Ended {
        ~Ended() { g_running.fetch_sub(1); }
      } ended;
      ::pthread_setname_np(::pthread_self(), kPreparationThreadName);
      const auto start = std::chrono::steady_clock::now();
      auto prepared = preparer();
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (!prepared) {
        // The session's first connection reports the error.
        log::warn(kPreparationTarget, "media stack preparation failed after {} ms: {}", ms, prepared.error());
        return;
      }
      auto& state = preparation_state();
      bool first = false;
      {
        std::lock_guard lock(state.mutex);
        first = !std::exchange(state.prepared, true);
      }
      if (first) log::info(kPreparationTarget, "media stack prepared beside a connect request in {} ms", ms);
    });
  } catch (const std::system_error& e) {
    g_running.fetch_sub(1);
    // No thread: the session's first connection prepares the stack itself.
    log::warn(kPreparationTarget, "media stack preparation not begun: {}", e.what());
    return {};
  }
  return handle;
}

int stack_preparations_running() { return g_running.load(); }

namespace detail {

void set_stack_preparer(StackPreparer preparer) {
  auto& s = preparation_state();
  std::lock_guard lock(s.mutex);
  s.preparer = std::move(preparer);
}

void reset_stack_preparation() {
  auto& s = preparation_state();
  std::lock_guard lock(s.mutex);
  s.enabled = false;
  s.prepared = false;
  s.preparer = nullptr;
}

}  // namespace detail

}  // namespace lumaphore::engine::media
