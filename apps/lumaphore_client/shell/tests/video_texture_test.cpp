#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumaphore/pixel_buffer/pixel_buffer.hpp"
#include "support.hpp"
#include "video_texture_plugin.hpp"

namespace lumaphore::shell {
namespace {

using pixel_buffer::PixelBuffer;
using toolkit::Value;

// The engine's three exports, as a test defines them.
struct Engine {
  static inline void (*publisher)(LumaphorePixelBuffer*) = nullptr;
  static inline int registrations = 0;
  static inline int marked = 0;
  static inline int copied = 0;
  static void register_publisher(void (*p)(LumaphorePixelBuffer*)) {
    publisher = p;
    registrations++;
  }
  static void mark() { marked++; }
  static void copy() { copied++; }
  static void reset() {
    publisher = nullptr;
    registrations = marked = copied = 0;
  }
};

struct VideoTexture : ::testing::Test {
  testing::Channels channels;
  std::unique_ptr<toolkit::TextureRegistry> registry_owner = std::make_unique<toolkit::TextureRegistry>();
  toolkit::TextureRegistry& registry = *registry_owner;
  platform::symbols::FakeSymbolResolver symbols;
  std::vector<std::string> logged;
  std::unique_ptr<VideoTexturePlugin> plugin;
  std::int64_t live_at_start = pixel_buffer::live_pixel_buffers();

  void SetUp() override {
    Engine::reset();
    symbols.define("lumaphore_register_texture_publisher", reinterpret_cast<void*>(&Engine::register_publisher));
    symbols.define("lumaphore_texture_marked", reinterpret_cast<void*>(&Engine::mark));
    symbols.define("lumaphore_texture_copied", reinterpret_cast<void*>(&Engine::copy));
  }
  void TearDown() override {
    plugin.reset();
    registry_owner.reset();
    EXPECT_EQ(pixel_buffer::live_pixel_buffers(), live_at_start) << "a picture leaked or was released twice";
  }
  void register_plugin(toolkit::TextureRegistry* with, platform::symbols::SymbolResolver* resolver = nullptr) {
    plugin = std::make_unique<VideoTexturePlugin>(channels.scheduler,
                                                  [this](std::string_view line) { logged.emplace_back(line); });
    plugin->register_with(with, channels.messenger, resolver != nullptr ? *resolver : symbols);
  }
  toolkit::MethodResponse call(const char* method) { return channels.call(kVideoTextureChannel, method); }

  // Hands the engine's reference of a new picture to the publisher.
  PixelBuffer publish(std::uint32_t width = 4, std::uint32_t height = 2) {
    PixelBuffer picture = PixelBuffer::allocate(width, height);
    EXPECT_TRUE(picture);
    PixelBuffer engine_ref = picture;
    Engine::publisher(engine_ref.release());
    return picture;
  }
};

TEST_F(VideoTexture, RegistrationBindsTheEngineAndServesTheChannel) {
  register_plugin(&registry);
  EXPECT_EQ(Engine::registrations, 1);
  EXPECT_EQ(Engine::publisher, &VideoTexturePlugin::publisher);
  EXPECT_EQ(symbols.lookups(),
            (std::vector<std::string>{"lumaphore_register_texture_publisher", "lumaphore_texture_marked",
                                      "lumaphore_texture_copied", "lumaphore_texture_shown_in"}));
  EXPECT_TRUE(logged.empty());

  auto id = call("createTexture");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->as_integer(), plugin->texture_id());
  EXPECT_GE(plugin->texture_id(), 0);
  EXPECT_EQ(registry.size(), 1u);

  auto other = call("resizeTexture");
  EXPECT_TRUE(!other.ok() && other.error().is_not_implemented());

  for (int i = 0; i < 2; ++i) {
    auto disposed = call("disposeTexture");
    ASSERT_TRUE(disposed.ok());
    EXPECT_EQ(*disposed, Value());
    EXPECT_EQ(plugin->texture_id(), -1);
    EXPECT_EQ(plugin->current_texture(), nullptr);
    EXPECT_EQ(registry.size(), 0u);
  }
}

TEST_F(VideoTexture, FramesBeforeATextureAreReleasedAndStillMarked) {
  register_plugin(&registry);
  std::vector<PixelBuffer> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(publish());
  for (const auto& p : pictures) EXPECT_EQ(p.use_count(), 1u);
  EXPECT_EQ(Engine::marked, 0);  // the notices are queued
  channels.scheduler.run_microtasks();
  EXPECT_EQ(Engine::marked, 3);
}

TEST_F(VideoTexture, TheNewestFrameIsKeptAndCopiedByReference) {
  register_plugin(&registry);
  ASSERT_TRUE(call("createTexture").ok());
  auto source = registry.source(plugin->texture_id());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->copy_frame(), nullptr);  // a fresh texture has no picture
  EXPECT_EQ(Engine::copied, 0);

  int marks = 0;
  auto listening = registry.listen(plugin->texture_id(), [&marks] { marks++; });
  PixelBuffer first = publish(4, 2);
  EXPECT_EQ(first.use_count(), 2u);  // ours and the texture's
  PixelBuffer second = publish(8, 6);
  EXPECT_EQ(first.use_count(), 1u);  // replaced before any copy
  EXPECT_EQ(second.use_count(), 2u);
  channels.scheduler.run_microtasks();
  EXPECT_EQ(marks, 2);
  EXPECT_EQ(Engine::marked, 2);

  auto copy = source->copy_frame();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->data(), second.data());  // the same memory, not a copy
  EXPECT_EQ(copy->width(), 8);
  EXPECT_EQ(copy->height(), 6);
  EXPECT_EQ(static_cast<std::size_t>(copy->bytes_per_row()), second.bytes_per_row());
  EXPECT_EQ(second.use_count(), 3u);
  auto again = source->copy_frame();
  EXPECT_EQ(again->data(), second.data());
  EXPECT_EQ(Engine::copied, 2);
  EXPECT_EQ(second.use_count(), 4u);
  copy.reset();
  again.reset();
  EXPECT_EQ(second.use_count(), 2u);

  // Disposing drops the texture and its picture with it (the view's source goes too).
  ASSERT_TRUE(call("disposeTexture").ok());
  source.reset();
  EXPECT_EQ(second.use_count(), 1u);
}

TEST_F(VideoTexture, ASecondCreateReplacesTheCurrentTexture) {
  register_plugin(&registry);
  ASSERT_TRUE(call("createTexture").ok());
  const auto first_id = plugin->texture_id();
  auto first_source = registry.source(first_id);
  ASSERT_TRUE(call("createTexture").ok());
  EXPECT_NE(plugin->texture_id(), first_id);
  EXPECT_EQ(registry.size(), 2u);  // the earlier one stays registered
  PixelBuffer picture = publish();
  EXPECT_EQ(first_source->copy_frame(), nullptr);
  EXPECT_NE(registry.source(plugin->texture_id())->copy_frame(), nullptr);
  channels.scheduler.run_microtasks();
}

TEST_F(VideoTexture, MissingExportsAreLoggedAndTheChannelStillWorks) {
  platform::symbols::FakeSymbolResolver none;
  register_plugin(&registry, &none);
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Lumaphore: lumaphore_register_texture_publisher not found — video will not render"});
  auto id = call("createTexture");
  ASSERT_TRUE(id.ok());
  EXPECT_GE(*id->as_integer(), 0);
  // Pictures that reach the plug-in anyway are kept, marked by nobody.
  PixelBuffer picture = PixelBuffer::allocate(2, 2);
  PixelBuffer engine_ref = picture;
  VideoTexturePlugin::publisher(engine_ref.release());
  channels.scheduler.run_microtasks();
  EXPECT_EQ(Engine::marked, 0);
  EXPECT_NE(registry.source(plugin->texture_id())->copy_frame(), nullptr);
  EXPECT_EQ(Engine::copied, 0);
}

TEST_F(VideoTexture, WithoutARegistryCreateAnswersMinusOne) {
  register_plugin(nullptr);
  auto id = call("createTexture");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->as_integer(), -1);
  PixelBuffer picture = publish();
  channels.scheduler.run_microtasks();
  EXPECT_EQ(picture.use_count(), 1u);
}

TEST_F(VideoTexture, AfterShutDownPicturesAreReleasedAndNothingIsQueued) {
  register_plugin(&registry);
  ASSERT_TRUE(call("createTexture").ok());
  plugin->shut_down();
  PixelBuffer picture = publish();
  channels.scheduler.run_microtasks();
  EXPECT_EQ(Engine::marked, 0);
  // A null picture is ignored.
  VideoTexturePlugin::publisher(nullptr);
  // Without a plug-in the publisher gives the picture back at once.
  plugin.reset();
  PixelBuffer orphan = PixelBuffer::allocate(2, 2);
  PixelBuffer engine_ref = orphan;
  VideoTexturePlugin::publisher(engine_ref.release());
  EXPECT_EQ(orphan.use_count(), 1u);
}

// The engine keeps calling the publisher after the plug-in is gone, and
// notices queued before stay in the loop: neither reaches the freed plug-in.
TEST_F(VideoTexture, APlugInThatGoesLeavesNothingThatReachesIt) {
  register_plugin(&registry);
  ASSERT_TRUE(call("createTexture").ok());
  const auto id = plugin->texture_id();
  auto source = registry.source(id);  // what a view holds
  int marks = 0;
  auto listening = registry.listen(id, [&marks] { marks++; });
  PixelBuffer shown = publish(8, 6);
  (void)publish(4, 2);
  EXPECT_EQ(shown.use_count(), 1u);  // the second replaced it

  plugin.reset();
  EXPECT_EQ(VideoTexturePlugin::publishes_in_progress(), 0);
  channels.scheduler.run_microtasks();  // the two queued notices
  EXPECT_EQ(marks, 0);
  EXPECT_EQ(Engine::marked, 0);

  // The texture a view still holds keeps its picture and the engine's function.
  auto frame = source->copy_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 4);
  EXPECT_EQ(Engine::copied, 1);

  // Later pictures are given back at once and nothing is queued.
  PixelBuffer late = publish();
  EXPECT_EQ(late.use_count(), 1u);
  channels.scheduler.run_microtasks();
  EXPECT_EQ(marks, 0);
  EXPECT_EQ(Engine::marked, 0);
}

// A plug-in replaced by a newer one leaves the publisher to the newer one
// when it goes.
TEST_F(VideoTexture, AnEarlierPlugInGoingLeavesTheNewerOneRegistered) {
  register_plugin(&registry);
  auto earlier = std::move(plugin);
  register_plugin(&registry);
  ASSERT_TRUE(call("createTexture").ok());
  earlier.reset();
  PixelBuffer picture = publish();
  EXPECT_EQ(picture.use_count(), 2u);  // kept by the newer plug-in's texture
  channels.scheduler.run_microtasks();
  EXPECT_EQ(Engine::marked, 1);
  EXPECT_EQ(registry.source(plugin->texture_id())->copy_frame()->data(), picture.data());
}

}  // namespace
}  // namespace lumaphore::shell
