#pragma once

// External textures: pictures made outside the user interface (decoded video)
// and shown by a TextureView.
//
// A TextureFrame is one BGRA picture (bytes B, G, R, A per pixel, alpha
// opaque) that stays where its producer put it: the frame only points at the
// pixels and runs its release hook when the last reference goes, so a
// reference-counted pixel buffer is shown without a copy:
//
//   retain(buffer);
//   auto frame = TextureFrame::wrap(base_address(buffer), width(buffer), height(buffer),
//                                   bytes_per_row(buffer), [buffer] { release(buffer); });
//
// A TextureSource hands out its current frame (the view calls copy_frame()
// each time it draws). The registry gives each source a 64-bit id; marking
// the id tells the views showing it to draw again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "lumaphore/toolkit/observable.hpp"

namespace lumaphore::toolkit {

class TextureFrame {
 public:
  static std::shared_ptr<const TextureFrame> wrap(const std::uint8_t* data, int width, int height,
                                                  int bytes_per_row, std::function<void()> release = {});
  ~TextureFrame();
  TextureFrame(const TextureFrame&) = delete;
  TextureFrame& operator=(const TextureFrame&) = delete;

  const std::uint8_t* data() const { return data_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int bytes_per_row() const { return bytes_per_row_; }
  // A frame with no pixels, or rows shorter than its width, is never drawn.
  bool drawable() const;

 private:
  TextureFrame(const std::uint8_t* data, int width, int height, int bytes_per_row, std::function<void()> release);
  const std::uint8_t* data_;
  int width_;
  int height_;
  int bytes_per_row_;
  std::function<void()> release_;
};

using FrameRef = std::shared_ptr<const TextureFrame>;

class TextureSource {
 public:
  virtual ~TextureSource() = default;
  // The current picture with a reference for the caller, or null. May be
  // called from a drawing thread.
  virtual FrameRef copy_frame() = 0;
  // Where a view shows the pictures, in device pixels; called when that
  // changes. A source may then hand out pictures already scaled to fit
  // there (aspect kept), which the view draws 1:1. The default ignores it.
  virtual void shown_in(int width, int height) {
    (void)width;
    (void)height;
  }
};

// A source that keeps the newest frame under a lock: the producer stores from
// any thread, the view copies on its own. `on_copied` runs (under the lock)
// each time a frame is handed out.
class LatestFrameSource : public TextureSource {
 public:
  explicit LatestFrameSource(std::function<void()> on_copied = {}) : on_copied_(std::move(on_copied)) {}
  // Keeps `frame`, releasing the one kept before.
  void store(FrameRef frame);
  FrameRef copy_frame() override;

 private:
  std::mutex mutex_;
  FrameRef latest_;
  std::function<void()> on_copied_;
};

using TextureId = std::int64_t;

// Owned and used on the user interface's thread.
class TextureRegistry {
 public:

  TextureId register_texture(std::shared_ptr<TextureSource> source);
  // Answers whether the id was registered.
  bool unregister_texture(TextureId id);
  // Tells the views of `id` that a new frame is available.
  void mark_frame_available(TextureId id);
  std::shared_ptr<TextureSource> source(TextureId id) const;
  std::size_t size() const { return sources_.size(); }

  // Hears marks and the (un)registration of `id`.
  [[nodiscard]] Subscription listen(TextureId id, std::function<void()> listener);
  // Ids someone listens to.
  std::size_t listened() const { return listeners_->size(); }

 private:
  using Listeners = std::map<TextureId, Signal<>>;
  void tell(TextureId id);
  std::map<TextureId, std::shared_ptr<TextureSource>> sources_;
  // Shared with the subscriptions, which drop an id's list with its last
  // listener (ids are never used again, so a list left behind stays for good).
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  TextureId next_id_ = 1;
};

}  // namespace lumaphore::toolkit
