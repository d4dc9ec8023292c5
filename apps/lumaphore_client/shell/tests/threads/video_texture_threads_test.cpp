// A decoding thread publishing at 1 kHz while the drawing side copies and
// the user interface's thread runs the frame notices, creates and disposes
// the texture.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>

#include "lumaphore/pixel_buffer/pixel_buffer.hpp"
#include "lumaphore/toolkit/channel.hpp"
#include "video_texture_plugin.hpp"

namespace lumaphore::shell {
namespace {

using namespace std::chrono_literals;

// Posts from any thread; the test's "main" thread runs them.
class QueueScheduler final : public toolkit::Scheduler {
 public:
  const toolkit::Clock& clock() const override { return toolkit::steady_clock(); }
  void microtask(std::function<void()> callback) override { post(std::move(callback)); }
  void post(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(callback));
  }
  std::size_t run() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    for (auto& f : batch) f();
    return batch.size();
  }

 protected:
  std::shared_ptr<toolkit::detail::TimerEntry> schedule(toolkit::Duration, bool, std::function<void()>) override {
    return std::make_shared<toolkit::detail::TimerEntry>();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

std::atomic<int> g_marked{0};
std::atomic<int> g_copied{0};
// Set again by every plug-in that registers while the decoder thread calls it.
std::atomic<void (*)(LumaphorePixelBuffer*)> g_publisher{nullptr};
void register_publisher(void (*p)(LumaphorePixelBuffer*)) { g_publisher = p; }
void marked() { g_marked++; }
void copied() { g_copied++; }

TEST(VideoTextureThreads, AProducerAt1kHzWhileTheViewCopies) {
  const auto live_before = pixel_buffer::live_pixel_buffers();
  g_marked = 0;  // counted afresh in each repetition
  QueueScheduler main;
  toolkit::Messenger messenger(main);
  toolkit::TextureRegistry registry;
  platform::symbols::FakeSymbolResolver symbols;
  symbols.define("lumaphore_register_texture_publisher", reinterpret_cast<void*>(&register_publisher));
  symbols.define("lumaphore_texture_marked", reinterpret_cast<void*>(&marked));
  symbols.define("lumaphore_texture_copied", reinterpret_cast<void*>(&copied));
  {
    VideoTexturePlugin plugin(main, {});
    plugin.register_with(&registry, messenger, symbols);
    ASSERT_NE(g_publisher.load(), nullptr);

    constexpr int kFrames = 400;
    std::atomic<bool> producing{true};
    std::thread decoder([&] {
      pixel_buffer::PixelBufferPool pool(64, 32);
      for (int i = 0; i < kFrames; ++i) {
        auto picture = pool.acquire();
        picture.mutable_data()[0] = static_cast<std::uint8_t>(i);
        g_publisher.load()(picture.release());
        std::this_thread::sleep_for(1ms);
      }
      producing = false;
    });

    toolkit::MethodChannel channel(messenger, kVideoTextureChannel);
    std::shared_ptr<toolkit::TextureSource> source;
    std::atomic<bool> drawing{true};
    std::mutex source_mutex;
    std::thread drawer([&] {
      while (drawing) {
        std::shared_ptr<toolkit::TextureSource> s;
        {
          std::lock_guard lock(source_mutex);
          s = source;
        }
        if (s) {
          if (auto frame = s->copy_frame()) {
            volatile std::uint8_t first = frame->data()[0];
            (void)first;
            EXPECT_EQ(frame->width(), 64);
          }
        }
        std::this_thread::yield();
      }
    });

    int round = 0;
    while (producing) {
      // Every so often the user interface makes a new texture or drops it.
      if (round % 50 == 0) {
        channel.invoke(round % 100 == 0 ? "createTexture" : "disposeTexture");
      }
      main.run();
      {
        std::lock_guard lock(source_mutex);
        source = plugin.texture_id() >= 0 ? registry.source(plugin.texture_id()) : nullptr;
      }
      ++round;
      std::this_thread::sleep_for(200us);
    }
    decoder.join();
    drawing = false;
    drawer.join();
    channel.invoke("disposeTexture");
    plugin.shut_down();
    main.run();
    main.run();
    EXPECT_EQ(g_marked.load(), kFrames);
    source.reset();
  }
  EXPECT_EQ(pixel_buffer::live_pixel_buffers(), live_before);
}

// The decoding thread keeps publishing while the user interface's thread
// destroys plug-ins (with their notices still queued) and makes new ones,
// and a view keeps copying a texture of a plug-in already gone. A plug-in
// used after it was freed shows here under AddressSanitizer.
TEST(VideoTextureThreads, PlugInsGoWhileTheDecoderPublishes) {
  const auto live_before = pixel_buffer::live_pixel_buffers();
  QueueScheduler main;
  toolkit::Messenger messenger(main);
  auto registry_owner = std::make_unique<toolkit::TextureRegistry>();
  toolkit::TextureRegistry& registry = *registry_owner;
  platform::symbols::FakeSymbolResolver symbols;
  symbols.define("lumaphore_register_texture_publisher", reinterpret_cast<void*>(&register_publisher));
  symbols.define("lumaphore_texture_marked", reinterpret_cast<void*>(&marked));
  symbols.define("lumaphore_texture_copied", reinterpret_cast<void*>(&copied));
  toolkit::MethodChannel channel(messenger, kVideoTextureChannel);
  {
    VideoTexturePlugin first(main, {});
    first.register_with(&registry, messenger, symbols);
  }
  ASSERT_NE(g_publisher.load(), nullptr);

  std::atomic<bool> producing{true};
  std::atomic<int> published{0};
  std::thread decoder([&] {
    pixel_buffer::PixelBufferPool pool(16, 8);
    while (producing) {
      g_publisher.load()(pool.acquire().release());
      published++;
      std::this_thread::yield();
    }
  });

  constexpr int kRounds = 200;
  std::shared_ptr<toolkit::TextureSource> kept;  // a view's texture, from a plug-in gone
  for (int round = 0; round < kRounds; ++round) {
    auto plugin = std::make_unique<VideoTexturePlugin>(main, nullptr);
    plugin->register_with(&registry, messenger, symbols);
    channel.invoke("createTexture");
    main.run();
    auto source = registry.source(plugin->texture_id());
    ASSERT_TRUE(source);
    // Let a few pictures in; their notices stay queued.
    const int seen = published.load();
    while (published.load() < seen + 3) std::this_thread::yield();
    if (kept) (void)kept->copy_frame();
    plugin.reset();
    EXPECT_EQ(VideoTexturePlugin::publishes_in_progress(), 0);
    main.run();  // notices of the plug-in gone, and of none
    kept = std::move(source);
    (void)kept->copy_frame();
  }
  producing = false;
  decoder.join();
  main.run();
  kept.reset();
  registry_owner.reset();  // the textures registered, with their pictures
  EXPECT_EQ(pixel_buffer::live_pixel_buffers(), live_before);
}

}  // namespace
}  // namespace lumaphore::shell
