#include "video_texture_plugin.hpp"

namespace lumaphore::shell {

namespace {

using RegisterPublisher = void (*)(void (*)(LumaphorePixelBuffer*));

std::atomic<VideoTexturePlugin*> g_registered{nullptr};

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
  if (EngineNotice copied = copied_.load()) copied();
  return frame;
}

VideoTexturePlugin::~VideoTexturePlugin() {
  VideoTexturePlugin* self = this;
  g_registered.compare_exchange_strong(self, nullptr);
}

void VideoTexturePlugin::register_with(toolkit::TextureRegistry* registry, toolkit::Messenger& messenger,
                                       platform::symbols::SymbolResolver& symbols) {
  registry_ = registry;
  toolkit::MethodChannel(messenger, kVideoTextureChannel)
      .set_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) { handle(call, result); });
  g_registered.store(this);
  if (auto register_publisher = bind<RegisterPublisher>(symbols, "lumaphore_register_texture_publisher")) {
    register_publisher(&VideoTexturePlugin::publisher);
  } else if (log_) {
    log_("Lumaphore: lumaphore_register_texture_publisher not found — video will not render");
  }
  marked_.store(bind<EngineNotice>(symbols, "lumaphore_texture_marked"));
  copied_.store(bind<EngineNotice>(symbols, "lumaphore_texture_copied"));
}

void VideoTexturePlugin::handle(const toolkit::MethodCall& call, const toolkit::MethodResult& result) {
  if (call.method == "createTexture") {
    if (registry_ == nullptr) {
      result.success(std::int64_t{-1});
      return;
    }
    auto texture = std::make_shared<LumaphoreVideoTexture>(copied_);
    current_.store(texture);
    id_ = registry_->register_texture(texture);
    result.success(std::int64_t{id_});
    return;
  }
  if (call.method == "disposeTexture") {
    if (id_ >= 0) {
      if (registry_ != nullptr) registry_->unregister_texture(id_);
      id_ = -1;
      current_.store(nullptr);
    }
    result.success();
    return;
  }
  result.not_implemented();
}

void VideoTexturePlugin::publish(LumaphorePixelBuffer* picture) {
  if (picture == nullptr) return;
  if (auto texture = current_.load()) texture->store(picture);
  {
    std::lock_guard guard(post_mutex_);
    if (!shutting_down_) main_.post([this] { notify_frame_available(); });
  }
  lumaphore_pixel_buffer_release(picture);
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
  if (VideoTexturePlugin* plugin = g_registered.load()) {
    plugin->publish(picture);
  } else {
    lumaphore_pixel_buffer_release(picture);
  }
}

}  // namespace lumaphore::shell
