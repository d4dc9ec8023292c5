#include "video_texture_plugin.hpp"

#include <algorithm>
#include <condition_variable>

namespace lumaphore::shell {

namespace {

using RegisterPublisher = void (*)(void (*)(LumaphorePixelBuffer*));

// The plug-in the engine's publisher feeds and the frame callbacks running
// in it. Callbacks that entered under an earlier holder are counted apart:
// whoever takes the slot over waits for them alone, so a steady stream of
// pictures into the new holder never holds it up.
class PublisherSlot {
 public:
  struct Entry {
    VideoTexturePlugin* plugin = nullptr;
    std::uint64_t epoch = 0;
  };

  // A callback begins: the plug-in to feed (null: none), counted until leave().
  Entry enter() {
    std::lock_guard lock(mutex_);
    if (plugin_ == nullptr) return {};
    ++calls_;
    return {plugin_, epoch_};
  }
  void leave(const Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.epoch == epoch_) {
      --calls_;
    } else if (--draining_ == 0) {
      drained_.notify_all();
    }
  }
  // Gives the slot to `next` (null empties it) and waits until no callback
  // runs in an earlier holder. With `from` set, only when `from` holds it;
  // answers whether the slot changed hands.
  bool hand_over(VideoTexturePlugin* from, VideoTexturePlugin* next) {
    std::unique_lock lock(mutex_);
    if (from != nullptr && plugin_ != from) return false;
    plugin_ = next;
    ++epoch_;
    draining_ += calls_;
    calls_ = 0;
    // The callbacks being waited for never wait for this thread.
    drained_.wait(lock, [this] { return draining_ == 0; });
    return true;
  }
  std::int64_t in_progress() {
    std::lock_guard lock(mutex_);
    return calls_ + draining_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  VideoTexturePlugin* plugin_ = nullptr;
  std::uint64_t epoch_ = 0;
  std::int64_t calls_ = 0;     // entered under the current holder
  std::int64_t draining_ = 0;  // entered under an earlier one
};

// Never destroyed: the decoding thread may still publish while the
// program's statics go.
PublisherSlot& publisher_slot() {
  static auto* slot = new PublisherSlot();
  return *slot;
}

template <class F>
F bind(platform::symbols::SymbolResolver& symbols, const char* name) {
  return reinterpret_cast<F>(symbols.find(name));
}

}  // namespace

LumaphoreVideoTexture::~LumaphoreVideoTexture() { lumaphore_pixel_buffer_release(latest_); }

void LumaphoreVideoTexture::store(LumaphorePixelBuffer* picture) {
  LumaphorePixelBuffer* own = lumaphore_pixel_buffer_retain(picture);
  LumaphorePixelBuffer* before = nullptr;
  {
    std::lock_guard guard(lock_);
    before = latest_;
    latest_ = own;
  }
  lumaphore_pixel_buffer_release(before);
}

toolkit::FrameRef LumaphoreVideoTexture::copy_frame() {
  std::lock_guard guard(lock_);
  if (latest_ == nullptr) return nullptr;
  LumaphorePixelBuffer* ref = lumaphore_pixel_buffer_retain(latest_);
  auto frame = toolkit::TextureFrame::wrap(
      lumaphore_pixel_buffer_base_address(ref), static_cast<int>(lumaphore_pixel_buffer_width(ref)),
      static_cast<int>(lumaphore_pixel_buffer_height(ref)), static_cast<int>(lumaphore_pixel_buffer_bytes_per_row(ref)),
      [ref] { lumaphore_pixel_buffer_release(ref); });
  if (copied_ != nullptr) copied_();
  return frame;
}

void LumaphoreVideoTexture::shown_in(int width, int height) {
  if (shown_ == nullptr) return;
  shown_(static_cast<std::uint32_t>(std::max(0, width)), static_cast<std::uint32_t>(std::max(0, height)));
}

VideoTexturePlugin::VideoTexturePlugin(toolkit::Scheduler& main, ShellLog log)
    : main_(main), log_(std::move(log)), alive_(std::make_shared<VideoTexturePlugin*>(this)) {}

VideoTexturePlugin::~VideoTexturePlugin() {
  // No callback runs in this plug-in any more, nor starts in it (a picture
  // being published reads alive_); then notices still queued find nothing.
  (void)publisher_slot().hand_over(this, nullptr);
  alive_.reset();
}

std::int64_t VideoTexturePlugin::publishes_in_progress() { return publisher_slot().in_progress(); }

void VideoTexturePlugin::register_with(toolkit::TextureRegistry* registry, toolkit::Messenger& messenger,
                                       platform::symbols::SymbolResolver& symbols) {
  registry_ = registry;
  toolkit::MethodChannel(messenger, kVideoTextureChannel)
      .set_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) { handle(call, result); });
  (void)publisher_slot().hand_over(nullptr, this);
  if (auto register_publisher = bind<RegisterPublisher>(symbols, "lumaphore_register_texture_publisher")) {
    register_publisher(&VideoTexturePlugin::publisher);
  } else if (log_) {
    log_("Lumaphore: lumaphore_register_texture_publisher not found — video will not render");
  }
  marked_.store(bind<EngineNotice>(symbols, "lumaphore_texture_marked"));
  copied_.store(bind<EngineNotice>(symbols, "lumaphore_texture_copied"));
  shown_.store(bind<EngineShownIn>(symbols, "lumaphore_texture_shown_in"));
}

void VideoTexturePlugin::handle(const toolkit::MethodCall& call, const toolkit::MethodResult& result) {
  if (call.method == "createTexture") {
    if (registry_ == nullptr) {
      result.success(std::int64_t{-1});
      return;
    }
    auto texture = std::make_shared<LumaphoreVideoTexture>(copied_.load(), shown_.load());
    set_current(texture);
    id_ = registry_->register_texture(texture);
    result.success(std::int64_t{id_});
    return;
  }
  if (call.method == "disposeTexture") {
    if (id_ >= 0) {
      if (registry_ != nullptr) registry_->unregister_texture(id_);
      id_ = -1;
      set_current(nullptr);
    }
    result.success();
    return;
  }
  result.not_implemented();
}

void VideoTexturePlugin::publish(LumaphorePixelBuffer* picture) {
  if (picture == nullptr) return;
  if (auto texture = current_texture()) texture->store(picture);
  {
    std::lock_guard guard(post_mutex_);
    if (!shutting_down_) {
      main_.post([plugin = std::weak_ptr<VideoTexturePlugin*>(alive_)] {
        if (auto alive = plugin.lock()) (*alive)->notify_frame_available();
      });
    }
  }
  lumaphore_pixel_buffer_release(picture);
}

std::shared_ptr<LumaphoreVideoTexture> VideoTexturePlugin::current_texture() const {
  std::lock_guard guard(current_mutex_);
  return current_;
}

void VideoTexturePlugin::set_current(std::shared_ptr<LumaphoreVideoTexture> texture) {
  {
    std::lock_guard guard(current_mutex_);
    std::swap(current_, texture);
  }
  // The texture replaced (and its picture) goes here, outside the lock.
}

void VideoTexturePlugin::shut_down() {
  std::lock_guard guard(post_mutex_);
  shutting_down_ = true;
}

void VideoTexturePlugin::notify_frame_available() {
  if (id_ >= 0 && registry_ != nullptr) registry_->mark_frame_available(id_);
  if (EngineNotice marked = marked_.load()) marked();
}

void VideoTexturePlugin::publisher(LumaphorePixelBuffer* picture) noexcept {
  auto& slot = publisher_slot();
  const auto entry = slot.enter();
  if (entry.plugin == nullptr) {
    lumaphore_pixel_buffer_release(picture);
    return;
  }
  entry.plugin->publish(picture);
  slot.leave(entry);
}

}  // namespace lumaphore::shell
