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
//
// Lifetime: the engine keeps the C publisher (a plain function of this
// program) for the rest of the process, and it may call it on the decoding
// thread at any time, also while the program quits. The publisher reaches
// the plug-in only through a process-wide slot that counts the calls in
// progress; a plug-in leaves the slot when it is destroyed and waits for the
// calls in progress, so later pictures are released at once. A queued frame
// notice holds the plug-in weakly and does nothing once it is gone. A
// texture keeps what it needs (the engine's "copied" and "shown in" functions) by value, so
// a view may hold it longer than the plug-in lives.

#include <atomic>
#include <cstdint>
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

using EngineShownIn = void (*)(std::uint32_t width, std::uint32_t height);

class LumaphoreVideoTexture final : public toolkit::TextureSource {
 public:
  explicit LumaphoreVideoTexture(EngineNotice copied, EngineShownIn shown = nullptr)
      : copied_(copied), shown_(shown) {}
  ~LumaphoreVideoTexture() override;
  LumaphoreVideoTexture(const LumaphoreVideoTexture&) = delete;
  LumaphoreVideoTexture& operator=(const LumaphoreVideoTexture&) = delete;

  // Keeps `picture` with a reference of its own, giving back the one kept before.
  void store(LumaphorePixelBuffer* picture);
  // The newest picture with one more reference for the frame, or null.
  toolkit::FrameRef copy_frame() override;
  // Tells the engine where its pictures are shown, so that it converts
  // them at that size.
  void shown_in(int width, int height) override;

 private:
  std::mutex lock_;
  LumaphorePixelBuffer* latest_ = nullptr;
  const EngineNotice copied_;
  const EngineShownIn shown_;
};

class VideoTexturePlugin {
 public:
  VideoTexturePlugin(toolkit::Scheduler& main, ShellLog log);
  // On the user interface's thread. Leaves the publisher's slot and waits
  // for the frame callbacks in progress; frame notices still queued then
  // do nothing. `main` must still stand.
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
  std::shared_ptr<LumaphoreVideoTexture> current_texture() const;

  // The C callback handed to the engine: feeds the registered plug-in, or
  // releases the picture when none is registered.
  static void publisher(LumaphorePixelBuffer* picture) noexcept;
  // Frame callbacks running in a plug-in now (for tests).
  static std::int64_t publishes_in_progress();

 private:
  void notify_frame_available();

  toolkit::Scheduler& main_;
  ShellLog log_;
  toolkit::TextureRegistry* registry_ = nullptr;
  // The current texture, handed over whole: the decoding thread sees the old
  // or the new one and keeps it alive while it stores. (A lock held only to
  // copy the pointer, never with another lock.)
  void set_current(std::shared_ptr<LumaphoreVideoTexture> texture);
  mutable std::mutex current_mutex_;
  std::shared_ptr<LumaphoreVideoTexture> current_;
  toolkit::TextureId id_ = -1;
  std::atomic<EngineNotice> marked_{nullptr};
  std::atomic<EngineNotice> copied_{nullptr};
  std::atomic<EngineShownIn> shown_{nullptr};
  // Guards posting against the end of the event loop.
  std::mutex post_mutex_;
  bool shutting_down_ = false;
  // What a queued frame notice holds weakly: reset first thing in the
  // destructor (on the user interface's thread, where notices run).
  std::shared_ptr<VideoTexturePlugin*> alive_;
};

}  // namespace lumaphore::shell
