// The bindings against a fake wire table: argument bytes of the bound
// functions, sync and async answers, streams, start-up and the port runtime
// under an engine thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lumaphore/app/engine/api/identity.hpp"
#include "lumaphore/app/engine/api/input.hpp"
#include "lumaphore/app/engine/api/video.hpp"
#include "lumaphore/app/engine/engine_api_impl.hpp"
#include "hex_bytes.hpp"

namespace lumaphore::app::engine {
namespace {

using testing::hex;

// An engine made of static functions that records what reached it.
struct FakeWire {
  struct Dispatch {
    std::int32_t id;
    std::optional<std::int64_t> port;  // absent for sync calls
    Bytes args;
  };
  static inline std::vector<std::string> exports;
  static inline std::vector<Dispatch> dispatches;
  static inline Bytes sync_answer;
  static inline int freed_results = 0;
  static inline std::int32_t hash = LUMAPHORE_CONTENT_HASH;
  static inline LumaphorePostObjectFn post_fn = nullptr;
  static inline std::atomic<int> finalized{0};

  static void reset() {
    exports.clear();
    dispatches.clear();
    sync_answer = hex("00");
    freed_results = 0;
    hash = LUMAPHORE_CONTENT_HASH;
    post_fn = nullptr;
    finalized = 0;
  }
  static EngineLibWire table() {
    EngineLibWire w;
    w.content_hash = [] {
      exports.push_back("content_hash");
      return hash;
    };
    w.attach_ui_runtime = [](const LumaphoreRuntimeTable* t) -> std::int64_t {
      exports.push_back("attach_ui_runtime");
      return t != nullptr && t->major == 2 && t->count == 4 ? 0 : -1;
    };
    w.set_post_object = [](LumaphorePostObjectFn fn) {
      exports.push_back("set_post_object");
      post_fn = fn;
    };
    w.create_shutdown_callback = []() -> LumaphoreShutdownCallback {
      exports.push_back("create_shutdown_callback");
      return [] {};
    };
    w.buffer_new = [](std::int32_t len) {
      return LumaphoreBuffer{static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(len) + 1, 1)), len};
    };
    w.buffer_resize = [](std::uint8_t* p, std::int32_t, std::int32_t len) {
      return LumaphoreBuffer{static_cast<std::uint8_t*>(std::realloc(p, static_cast<std::size_t>(len) + 1)), len};
    };
    w.dispatch_sync = [](std::int32_t id, std::uint8_t* p, std::int32_t, std::int32_t n) {
      dispatches.push_back({id, std::nullopt, Bytes(p, p + n)});
      std::free(p);
      auto* out = static_cast<std::uint8_t*>(std::malloc(sync_answer.size() + 1));
      std::memcpy(out, sync_answer.data(), sync_answer.size());
      return LumaphoreBuffer{out, static_cast<std::int32_t>(sync_answer.size())};
    };
    w.free_sync_result = [](std::uint8_t* p, std::int32_t) {
      ++freed_results;
      std::free(p);
    };
    w.dispatch_async = [](std::int32_t id, std::int64_t port, std::uint8_t* p, std::int32_t, std::int32_t n) {
      exports.push_back("dispatch_async");
      dispatches.push_back({id, port, Bytes(p, p + n)});
      std::free(p);
    };
    return w;
  }

  // Posts an envelope as the engine does: an external array freed by its finalizer.
  static bool post(std::int64_t port, const Bytes& envelope) {
    auto* data = static_cast<std::uint8_t*>(std::malloc(envelope.size() + 1));
    std::memcpy(data, envelope.data(), envelope.size());
    const LumaphoreExternalBytes object{data, static_cast<std::int32_t>(envelope.size()), data, [](void* peer) {
                                          finalized.fetch_add(1);
                                          std::free(peer);
                                        }};
    if (PortRegistry::post_object(port, &object)) return true;
    std::free(data);
    return false;
  }
};

class Bindings : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeWire::reset();
    EngineLib::instance().reset_for_tests();
  }
  void TearDown() override {
    // Close what a test left open (pending replies).
    for (const auto& d : FakeWire::dispatches)
      if (d.port) PortRegistry::instance().close(*d.port);
    EngineLib::instance().reset_for_tests();
  }
  static void deliver() { PortRegistry::instance().drain(); }
  EngineApiImpl api_{FakeWire::table(), PortRegistry::instance()};
};

TEST_F(Bindings, ArgumentsAreWrittenInWireOrder) {
  struct Case {
    const char* name;
    std::function<void(EngineApiImpl&)> call;
    std::int32_t id;
    const char* bytes;
  };
  const Case cases[] = {
      {"listDevices without url", [](auto& a) { (void)a.listDevices({}); }, 14, "00"},
      {"listDevices with url", [](auto& a) { (void)a.listDevices({.coordinatorUrl = "abc"}); }, 14,
       "01 03000000 616263"},
      {"sendMouseEvent scroll", [](auto& a) {
         (void)a.sendMouseEvent({.kind = "scroll", .x = 0.5, .y = 0.25, .button = "left", .scrollX = 0, .scrollY = -3});
       }, 33,
       "06000000 7363726f6c6c 000000000000e03f 000000000000d03f 04000000 6c656674 00000000 fdffffff"},
      {"startVideoSession with only the mode", [](auto& a) {
         (void)a.startVideoSession({.signalingMode = SignalingModeDto::cloud});
       }, 41, "00 01 01000000 00 00 00"},
      {"startVideoSession in full", [](auto& a) {
         (void)a.startVideoSession({.mediaAddr = "h:9848", .signalingMode = SignalingModeDto::lanDirect,
                                    .coordinatorUrl = "u", .peerDeviceId = "p", .sessionKey = "k"});
       }, 41, "01 06000000 683a39383438 01 00000000 01 01000000 75 01 01000000 70 01 01000000 6b"},
      {"sendKeyEvent", [](auto& a) { (void)a.sendKeyEvent({.usbHidUsage = 4, .down = true, .modifiers = 2}); }, 32,
       "04000000 01 02000000"},
      {"sendViewport", [](auto& a) { (void)a.sendViewport({.width = 1920, .height = 1080, .scale = 2}); }, 36,
       "80070000 38040000 0200"},
      {"deleteAccount all absent", [](auto& a) { (void)a.deleteAccount({}); }, 2, "00 00 00 00"},
      {"pairStart korean name", [](auto& a) { (void)a.pairStart({.deviceName = "맥"}); }, 24, "03000000 eba7a5 00"},
      {"loginWithAppleWeb", [](auto& a) {
         (void)a.loginWithAppleWeb({.callbackUrl = "c", .codeVerifier = "v", .coordinatorUrl = std::nullopt});
       }, 18, "01000000 63 01000000 76 00"},
      {"sendStreamPreferences", [](auto& a) {
         (void)a.sendStreamPreferences({.videoMode = "auto_quality", .audioMode = "auto"});
       }, 35, "0c000000 6175746f5f7175616c697479 04000000 6175746f"},
      {"stopVideoSession", [](auto& a) { (void)a.stopVideoSession(); }, 43, ""},
      {"isLoggedIn (sync)", [](auto& a) { (void)a.isLoggedIn({.coordinatorUrl = "u"}); }, 11, "01 01000000 75"},
      {"setKeyboardForwarding (sync)", [](auto& a) { (void)a.setKeyboardForwarding({.enabled = true}); }, 38, "01"},
      {"videoRecover (sync)", [](auto& a) { (void)a.videoRecover(); }, 55, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWire::dispatches.clear();
    c.call(api_);
    ASSERT_EQ(FakeWire::dispatches.size(), 1u);
    EXPECT_EQ(FakeWire::dispatches[0].id, c.id);
    EXPECT_EQ(FakeWire::dispatches[0].args, hex(c.bytes));
    EXPECT_EQ(FakeWire::dispatches[0].port.has_value(),
              boundary::find_function(c.id)->mode != boundary::CallMode::SYNC);
    if (auto port = FakeWire::dispatches[0].port) {
      EXPECT_TRUE(PortRegistry::instance().is_open(*port)) << "reply port opened before the dispatch";
      PortRegistry::instance().close(*port);
    }
  }
}

TEST_F(Bindings, SyncAnswersAreDecodedAndAlwaysFreed) {
  FakeWire::sync_answer = hex("00 03000000");
  EXPECT_EQ(api_.videoSessionState().value(), VideoSessionState::natTraversalFailed);
  FakeWire::sync_answer = hex("00 06000000");
  auto bad = api_.videoSessionState();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, EngineError::Kind::decode);
  FakeWire::sync_answer = hex("00 ffffffffffffffff");
  EXPECT_EQ(api_.videoFramesReceived().value(), 18446744073709551615ull);
  FakeWire::sync_answer = hex("00 00");
  EXPECT_EQ(api_.localDeviceId({}).value(), std::nullopt);
  FakeWire::sync_answer = hex("00 02000000 c328");
  EXPECT_EQ(api_.storedEmail({}).error().kind, EngineError::Kind::decode);
  FakeWire::sync_answer = hex("01 04000000 6e6f7065");
  EXPECT_EQ(api_.webSignInStart({}).error(), EngineError::engine_text("nope"));
  FakeWire::sync_answer = hex("03 04000000 626f6f6d");
  EXPECT_EQ(api_.isLoggedIn({}).error(), EngineError::panic("boom"));
  EXPECT_EQ(FakeWire::freed_results, 7);
}

TEST_F(Bindings, AsyncAnswersCompleteOnTheEventLoop) {
  auto connect = api_.requestSessionConnect({.deviceId = "unknown"});
  auto devices = api_.listDevices({});
  auto logout = api_.logout({});
  ASSERT_EQ(FakeWire::dispatches.size(), 3u);
  const auto connect_port = *FakeWire::dispatches[0].port;
  EXPECT_TRUE(FakeWire::post(connect_port, hex("01 00000000")));
  EXPECT_TRUE(FakeWire::post(*FakeWire::dispatches[1].port, hex("03 04000000 626f6f6d")));
  EXPECT_TRUE(FakeWire::post(*FakeWire::dispatches[2].port, hex("00")));
  EXPECT_FALSE(connect.is_ready()) << "nothing completes outside the event loop";
  deliver();
  ASSERT_TRUE(connect.is_ready());
  EXPECT_EQ(connect.value().error(), EngineError::connect(SessionConnectFailure::hostDenied));
  EXPECT_EQ(devices.value().error(), EngineError::panic("boom"));
  EXPECT_TRUE(logout.value().ok());
  EXPECT_FALSE(PortRegistry::instance().is_open(connect_port)) << "a reply port answers once";
  EXPECT_FALSE(FakeWire::post(connect_port, hex("00")));
  EXPECT_EQ(FakeWire::finalized.load(), 3);
}

std::int64_t sink_port(const Bytes& args) {
  auto text = decode_value<std::string>(args);
  return std::stoll(text.value());
}

TEST_F(Bindings, StreamsDeliverItemsInOrderUntilTheirEnd) {
  struct Heard {
    std::vector<std::string> items;
    std::optional<std::string> error;
    bool done = false;
  };
  const auto listen = [](toolkit::Stream<std::string> s, Heard& h) {
    return s.listen([&h](const std::string& v) { h.items.push_back(v); }, [&h](const std::string& e) { h.error = e; },
                    [&h] { h.done = true; });
  };
  Heard clip, ime, cursor_error;
  auto s1 = listen(api_.hostClipboardStream(), clip);
  auto s2 = listen(api_.imeStateStream(), ime);
  auto cursor = api_.hostCursorStream();
  std::vector<HostCursorFrame> frames;
  auto s3 = cursor.listen([&](const HostCursorFrame& f) { frames.push_back(f); });
  ASSERT_EQ(FakeWire::dispatches.size(), 3u);
  EXPECT_EQ(FakeWire::dispatches[0].id, 5);
  EXPECT_EQ(FakeWire::dispatches[2].id, 6);
  const auto clip_port = sink_port(FakeWire::dispatches[0].args);
  const auto ime_port = sink_port(FakeWire::dispatches[1].args);
  const auto cursor_port = sink_port(FakeWire::dispatches[2].args);
  EXPECT_NE(clip_port, *FakeWire::dispatches[0].port) << "items go to the sink's own port";

  for (const char* item : {"01000000 61", "01000000 62", "01000000 63"})
    EXPECT_TRUE(FakeWire::post(clip_port, hex(std::string("00 ") + item)));
  EXPECT_TRUE(FakeWire::post(*FakeWire::dispatches[0].port, hex("00")));  // registration done
  EXPECT_TRUE(FakeWire::post(clip_port, hex("01 04000000 676f6e65")));   // error: the end
  EXPECT_TRUE(FakeWire::post(ime_port, hex("00 06000000 6b6f7265616e")));
  EXPECT_TRUE(FakeWire::post(ime_port, hex("02")));
  EXPECT_TRUE(FakeWire::post(cursor_port, hex("00 00 00")));
  deliver();
  EXPECT_EQ(clip.items, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(clip.error, "gone");
  EXPECT_FALSE(clip.done);
  EXPECT_EQ(ime.items, std::vector<std::string>{"korean"});
  EXPECT_TRUE(ime.done);
  EXPECT_EQ(frames, std::vector<HostCursorFrame>{HostCursorFrame{}});
  // Nothing after the end: the engine's later posts are refused (it keeps the bytes).
  EXPECT_FALSE(FakeWire::post(clip_port, hex("00 01000000 64")));
  EXPECT_FALSE(FakeWire::post(ime_port, hex("00 01000000 64")));
  deliver();
  EXPECT_EQ(clip.items.size(), 3u);
  // A registration that panics ends the stream with the panic.
  EXPECT_TRUE(FakeWire::post(*FakeWire::dispatches[2].port, hex("03 03000000 626164")));
  std::optional<std::string> cursor_err;
  auto s4 = cursor.listen([](const HostCursorFrame&) {}, [&](const std::string& e) { cursor_err = e; });
  deliver();
  EXPECT_EQ(cursor_err, "engine panic: bad");
  EXPECT_FALSE(PortRegistry::instance().is_open(cursor_port));
}

TEST_F(Bindings, CallsBeforeInitFailAndReachNoEngine) {
  auto logged_in = api::isLoggedIn({.coordinatorUrl = "https://c"});
  ASSERT_FALSE(logged_in.ok());
  EXPECT_EQ(logged_in.error().kind, EngineError::Kind::not_initialised);
  auto devices = api::listDevices();
  ASSERT_TRUE(devices.is_ready());
  EXPECT_EQ(devices.value().error().kind, EngineError::Kind::not_initialised);
  std::optional<std::string> err;
  auto sub = api::hostCursorStream().listen([](const HostCursorFrame&) {}, [&](const std::string& e) { err = e; });
  EXPECT_TRUE(err.has_value());
  EXPECT_TRUE(FakeWire::dispatches.empty());
  EXPECT_TRUE(FakeWire::exports.empty());
}

TEST_F(Bindings, InitChecksTheHashThenStartsTheEngineOnce) {
  EngineLib lib;
  auto started = lib.init_with_wire(FakeWire::table(), nullptr);
  EXPECT_EQ(FakeWire::exports, (std::vector<std::string>{"content_hash", "set_post_object", "attach_ui_runtime",
                                                         "create_shutdown_callback", "dispatch_async"}));
  ASSERT_EQ(FakeWire::dispatches.size(), 1u);
  EXPECT_EQ(FakeWire::dispatches[0].id, LUMAPHORE_FN_init_app);
  EXPECT_EQ(FakeWire::post_fn, &PortRegistry::post_object);
  EXPECT_FALSE(started.is_ready()) << "init waits for init_app";
  FakeWire::post(*FakeWire::dispatches[0].port, hex("00"));
  deliver();
  ASSERT_TRUE(started.is_ready());
  EXPECT_TRUE(started.value().ok());
  auto* first = lib.api();
  ASSERT_NE(first, nullptr);

  auto again = lib.init_with_wire(FakeWire::table(), nullptr);
  ASSERT_TRUE(again.is_ready());
  EXPECT_EQ(again.value().error().kind, EngineError::Kind::load);
  EXPECT_NE(again.value().error().message.find("twice"), std::string::npos);
  EXPECT_EQ(lib.api(), first);
  EXPECT_EQ(FakeWire::dispatches.size(), 1u);
}

TEST_F(Bindings, WrongContentHashStopsBeforeInitApp) {
  FakeWire::hash = 0x12345678;
  EngineLib lib;
  auto started = lib.init_with_wire(FakeWire::table(), nullptr);
  ASSERT_TRUE(started.is_ready());
  const auto& error = started.value().error();
  EXPECT_EQ(error.kind, EngineError::Kind::load);
  const auto ui = error.message.find("2128643580");
  const auto engine = error.message.find("305419896");
  ASSERT_NE(ui, std::string::npos) << error.message;
  ASSERT_NE(engine, std::string::npos) << error.message;
  EXPECT_LT(ui, engine) << "the user interface's value first";
  EXPECT_EQ(FakeWire::exports, std::vector<std::string>{"content_hash"});
  EXPECT_FALSE(lib.initialised());
}

// An engine thread posts 10,000 items while the event loop delivers them and
// closes the port part-way: every item is delivered in order or refused, each
// taken item is finalized once, nothing arrives after the close.
TEST_F(Bindings, PortsSurviveAnEngineThreadPostingWhileTheLoopCloses) {
  constexpr int kItems = 10000;
  auto& ports = PortRegistry::instance();
  const auto before = ports.counts();
  std::vector<std::uint32_t> seen;
  bool closed = false;
  bool after_close = false;
  std::int64_t port = 0;
  port = ports.open([&](std::span<const std::uint8_t> m) {
    if (closed) after_close = true;
    std::uint32_t v = 0;
    std::memcpy(&v, m.data(), 4);
    seen.push_back(v);
  });
  std::atomic<int> refused{0};
  std::thread engine([&] {
    for (std::uint32_t i = 0; i < kItems; ++i) {
      Bytes b(4);
      std::memcpy(b.data(), &i, 4);
      if (!FakeWire::post(port, b)) refused.fetch_add(1);
    }
  });
  while (!closed) {
    ports.wait_for_message(std::chrono::milliseconds(50));
    ports.drain();
    if (seen.size() >= 2000) {
      ports.close(port);
      closed = true;
    }
  }
  engine.join();
  ports.drain();
  const auto after = ports.counts();
  EXPECT_FALSE(after_close);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i) << "in posting order";
  const auto taken = after.taken - before.taken;
  EXPECT_EQ(taken + static_cast<std::uint64_t>(refused.load()), static_cast<std::uint64_t>(kItems));
  EXPECT_EQ(static_cast<std::uint64_t>(FakeWire::finalized.load()), taken) << "each taken item finalized once";
  EXPECT_EQ(after.delivered - before.delivered, seen.size());
}

}  // namespace
}  // namespace lumaphore::app::engine
