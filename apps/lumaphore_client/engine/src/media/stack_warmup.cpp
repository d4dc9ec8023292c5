// The media stack's one-time preparation (GStreamer's start and plugin
// registry, and the DTLS certificate every connection of the process
// shares), begun when the engine starts. Left to the first session, it ran
// between the host's challenge and the viewer's answer and delayed that
// session's first picture by up to a few seconds.

#include <chrono>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "core/log.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"
#include "media/media.hpp"

namespace lumaphore::engine::media {
namespace {

constexpr const char* kWarmupLogTarget = "lumaphore_engine::media";

// The preparing thread, joined when the process ends (or by the next call).
struct Warmup {
  std::mutex mutex;
  std::thread thread;
  ~Warmup() {
    if (thread.joinable()) thread.join();
  }
};

Warmup& warmup() {
  static Warmup w;
  return w;
}

}  // namespace

void warm_up_media_stack() {
  auto& w = warmup();
  std::lock_guard lock(w.mutex);
  if (w.thread.joinable()) return;  // begun already; a session waits for it if it must
  w.thread = std::thread([] {
    pthread_setname_np(pthread_self(), "media-warmup");
    const auto start = std::chrono::steady_clock::now();
    auto prepared = webrtc::prepare_stack();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (prepared.ok()) {
      log::info(kWarmupLogTarget, "media stack prepared in {} ms", ms);
    } else {
      log::warn(kWarmupLogTarget, "media stack preparation failed: {}", prepared.error());
    }
  });
}

}  // namespace lumaphore::engine::media
