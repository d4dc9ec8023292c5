/*
 * Hands picture frames from a producer to their viewers by texture id. A frame borrows its pixel
 * memory and calls its release function when destroyed; LatestFrameSource keeps just the newest
 * frame, under a mutex. TextureRegistry maps ids to sources and tells an id's listeners when a
 * source is registered or removed or has a new frame; its methods take no lock.
 */
#include "lumaphore/toolkit/texture.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace lumaphore::toolkit {

TextureFrame::TextureFrame(const std::uint8_t* data, int width, int height, int bytes_per_row,
                           std::function<void()> release)
    : data_(data), width_(width), height_(height), bytes_per_row_(bytes_per_row), release_(std::move(release)) {}

TextureFrame::~TextureFrame() {
  if (release_) release_();
}

std::shared_ptr<const TextureFrame> TextureFrame::wrap(const std::uint8_t* data, int width, int height,
                                                       int bytes_per_row, std::function<void()> release) {
  return std::shared_ptr<const TextureFrame>(new TextureFrame(data, width, height, bytes_per_row, std::move(release)));
}

// A pixel takes four bytes, so a width of 100 needs rows of at least 400; longer, padded rows are
// fine. The 64-bit product cannot overflow for a large width.
bool TextureFrame::drawable() const {
  return data_ != nullptr && width_ > 0 && height_ > 0 &&
         static_cast<std::int64_t>(bytes_per_row_) >= static_cast<std::int64_t>(width_) * 4;
}

void LatestFrameSource::store(FrameRef frame) {
  FrameRef old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(latest_, std::move(frame));
  }
  // The earlier frame is released outside the lock.
}

FrameRef LatestFrameSource::copy_frame() {
  std::lock_guard lock(mutex_);
  // The callback runs with the lock held, so a call from it into store would need that same lock.
  if (latest_ && on_copied_) on_copied_();
  return latest_;
}

TextureId TextureRegistry::register_texture(std::shared_ptr<TextureSource> source) {
  const TextureId id = next_id_++;
  sources_.emplace(id, std::move(source));
  tell(id);
  return id;
}

bool TextureRegistry::unregister_texture(TextureId id) {
  if (sources_.erase(id) == 0) return false;
  // Told after the erase, so a listener that asks for the source now gets null.
  tell(id);
  return true;
}

void TextureRegistry::mark_frame_available(TextureId id) {
  if (sources_.count(id) != 0) tell(id);
}

std::shared_ptr<TextureSource> TextureRegistry::source(TextureId id) const {
  auto it = sources_.find(id);
  return it == sources_.end() ? nullptr : it->second;
}

// Listening needs no registered source: the list for the id is made on first use.
Subscription TextureRegistry::listen(TextureId id, std::function<void()> listener) {
  auto heard = std::make_shared<Subscription>((*listeners_)[id].connect(std::move(listener)));
  // The weak pointer lets the returned Subscription outlive the registry and its lists.
  return Subscription([weak = std::weak_ptr<Listeners>(listeners_), id, heard] {
    heard->reset();
    const auto listeners = weak.lock();
    if (!listeners) return;
    // The list goes with its last listener, so that unused ids do not pile up.
    if (auto it = listeners->find(id); it != listeners->end() && it->second.size() == 0) listeners->erase(it);
  });
}

void TextureRegistry::tell(TextureId id) {
  // A listener may end its listening, and with it this list, while it runs:
  // the list keeps what it needs for the call.
  if (auto it = listeners_->find(id); it != listeners_->end()) it->second();
}

}  // namespace lumaphore::toolkit
