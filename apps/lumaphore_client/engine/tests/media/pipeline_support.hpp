/*
 * Builds the hooks a decode pipeline calls and keeps what they were called with, so that a test
 * can feed the pipeline and then check pictures, log lines and keyframe requests. Hooks may run on
 * a decoder's thread while the test reads, so one mutex guards the recorded fields.
 */
#pragma once

// A decode pipeline on a fake or real decoder, with every hook recorded.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "media/decode_pipeline.hpp"

namespace lumaphore::engine::media::testing {

struct Recorder {
  std::mutex mutex;
  std::vector<PixelBuffer> published;
  bool keep_pictures = false;
  std::uint64_t published_count = 0;
  int decoded = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> latencies;
  int keyframe_requests = 0;
  std::vector<std::string> info;
  std::vector<std::string> warn;
  std::map<std::string, std::string> env;
  std::pair<std::uint32_t, std::uint32_t> display_area{0, 0};

  // The hooks keep `this` and the addresses of both arguments, so all three must outlive the
  // pipeline.
  PipelineHooks hooks(VideoState& state, vd::Backend& backend) {
    return PipelineHooks{
        .state = &state,
        .backend = &backend,
        .publish =
            [this, &state](PixelBuffer p) {
              // `state` is written before the count goes up under the lock, so a test that has
              // seen count() reach its number also finds that picture's size, or a later one's, in
              // `state`.
              state.frames_decoded.fetch_add(1);
              state.set_frame_size(p.width(), p.height());
              std::lock_guard lock(mutex);
              ++published_count;
              // Without `keep_pictures` the picture is let go when the hook returns and is just
              // counted.
              if (keep_pictures) published.push_back(std::move(p));
            },
        .decoded =
            [this](Instant, Instant) {
              std::lock_guard lock(mutex);
              ++decoded;
            },
        .record_latency =
            [this](std::uint64_t v, std::uint32_t h) {
              std::lock_guard lock(mutex);
              latencies.emplace_back(v, h);
            },
        .request_keyframe =
            [this] {
              std::lock_guard lock(mutex);
              ++keyframe_requests;
            },
        .getenv = [this](const char* name) -> const char* {
          std::lock_guard lock(mutex);
          const auto it = env.find(name);
          // The pointer leads into the map's own string and is used after the lock is released, so
          // the entry must not change while a caller may still read it.
          return it == env.end() ? nullptr : it->second.c_str();
        },
        .now = [] { return std::chrono::steady_clock::now(); },
        .log_info =
            [this](std::string_view l) {
              std::lock_guard lock(mutex);
              info.emplace_back(l);
            },
        .log_warn =
            [this](std::string_view l) {
              std::lock_guard lock(mutex);
              warn.emplace_back(l);
            },
        .display_area =
            [this] {
              std::lock_guard lock(mutex);
              return display_area;
            },
    };
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex);
    return published_count;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex);
    return warn;
  }
};

}  // namespace lumaphore::engine::media::testing
