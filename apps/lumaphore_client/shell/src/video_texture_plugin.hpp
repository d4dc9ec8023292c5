#pragma once

// The channel "lumaphore/video_texture" and the texture that shows the
// engine's decoded pictures.
//
// The engine calls the publisher on its decoding thread with one reference
// to each picture. The plug-in keeps the newest picture in the current
// texture (one reference of its own), queues a "frame available" notice to
// the user interface's thread and gives the engine's reference back. The
// view copies the newest picture from its drawing thread: one more
// reference, handed to the view's frame, and "copied" told to the engine.
// The decoding thread never waits for the user interface's thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "lumaphore/pixel_buffer/pixel_buffer.h"
#include "lumaphore/platform/symbols/resolver.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "lumaphore/toolkit/scheduler.hpp"
#include "lumaphore/toolkit/texture.hpp"

namespace lumaphore::shell {

inline constexpr const char* kVideoTextureChannel = "lumaphore/video_texture";

using EngineNotice = void (*)();
using ShellLog = std::function<void(std::string_view)>;

class LumaphoreVideoTexture final : public toolkit::TextureSource {
 public:
  explicit LumaphoreVideoTexture(const std::atomic<EngineNotice>& copied) : copied_(copied) {}
  ~LumaphoreVideoTexture() override;
  LumaphoreVideoTexture(const LumaphoreVideoTexture&) = delete;
  LumaphoreVideoTexture& operator=(const LumaphoreVideoTexture&) = delete;

  // Keeps `picture` with a reference of its own, giving back the one kept before.
  void store(LumaphorePixelBuffer* picture);
  // The newest picture with one more reference for the frame, or null.
  toolkit::FrameRef copy_frame() override;

 private:
  std::mutex lock_;
  LumaphorePixelBuffer* latest_ = nullptr;
  const std::atomic<EngineNotice>& copied_;
};

class VideoTexturePlugin {
 public:
  VideoTexturePlugin(toolkit::Scheduler& main, ShellLog log) : main_(main), log_(std::move(log)) {}
  ~VideoTexturePlugin();
  VideoTexturePlugin(const VideoTexturePlugin&) = delete;
  VideoTexturePlugin& operator=(const VideoTexturePlugin&) = delete;

  // Keeps the registry, serves the channel, binds the engine's exports by
  // name and hands the engine the publisher. This plug-in becomes the one
  // the publisher feeds.
  void register_with(toolkit::TextureRegistry* registry, toolkit::Messenger& messenger,
                     platform::symbols::SymbolResolver& symbols);

  void handle(const toolkit::MethodCall& call, const toolkit::MethodResult& result);

  // The engine's frame callback (any thread; owns the reference it is given).
  void publish(LumaphorePixelBuffer* picture);
  // From now on pictures are released at once and nothing is queued to the
  // user interface's thread (its event loop is ending).
  void shut_down();

  toolkit::TextureId texture_id() const { return id_; }
  std::shared_ptr<LumaphoreVideoTexture> current_texture() const { return current_.load(); }

  // The C callback handed to the engine: feeds the registered plug-in.
  static void publisher(LumaphorePixelBuffer* picture) noexcept;

 private:
  void notify_frame_available();

  toolkit::Scheduler& main_;
  ShellLog log_;
  toolkit::TextureRegistry* registry_ = nullptr;
  std::atomic<std::shared_ptr<LumaphoreVideoTexture>> current_;
  toolkit::TextureId id_ = -1;
  std::atomic<EngineNotice> marked_{nullptr};
  std::atomic<EngineNotice> copied_{nullptr};
  // Guards posting against the end of the event loop.
  std::mutex post_mutex_;
  bool shutting_down_ = false;
};

}  // namespace lumaphore::shell
