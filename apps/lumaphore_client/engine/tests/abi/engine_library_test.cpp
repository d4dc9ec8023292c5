// The real liblumaphore_engine.so, opened with dlopen and driven through its
// C exports the way the user interface drives it, with the recording
// runtime standing in for the user interface's runtime.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "library_fixture.hpp"
#include "lumaphore/network/websocket.hpp"
#include "lumaphore/network/wire.hpp"

namespace lumaphore::engine::testing {
namespace {

// A control endpoint on 127.0.0.1 that answers every input-method command
// with the state "korean"; its own thread runs it until it is destroyed.
class ImeAnsweringHost {
 public:
  // Port 0 lets the system pick a free port, and the acceptor is bound and listening once it is
  // constructed, so addr() is usable as soon as the constructor returns. The accept loop is
  // spawned before the thread starts, because io_.run() returns at once when the context has no
  // work.
  ImeAnsweringHost()
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even though an accept or a read is still pending; without it the
  // join would wait for good. The join comes before the members are destroyed, so no coroutine is
  // running when the acceptor and the context go.
  ~ImeAnsweringHost() {
    io_.stop();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Runs until an accept fails. Each connection gets its own answer() coroutine, so one client
  // that stays connected does not keep the next from being accepted.
  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      // The handshake is awaited inside the accept loop, so the next client is accepted only after
      // this one succeeds or fails. A failed handshake drops that client and the loop goes on.
      auto ws = co_await network::WebSocket::accept(std::move(socket));
      if (!ws.ok()) continue;
      // The shared pointer is passed by value and lives in the coroutine's frame, which keeps the
      // WebSocket alive until answer() returns.
      boost::asio::co_spawn(io_, answer(std::make_shared<network::WebSocket>(std::move(ws).value())),
                            boost::asio::detached);
    }
  }
  // Handles one connection until a read fails, which is also how a client that has gone away ends
  // it.
  static boost::asio::awaitable<void> answer(std::shared_ptr<network::WebSocket> ws) {
    for (;;) {
      auto message = co_await ws->read();
      if (!message.ok()) co_return;
      // The view only points into the message's data, so decoding has to happen while the message
      // is in scope.
      auto event = network::wire::decode_input_event_frame(protocol::ByteView(
          reinterpret_cast<const std::uint8_t*>(message->data.data()), message->data.size()));
      // Other input events and frames that do not decode get no reply and leave the connection
      // open.
      if (!event.ok() || !event->is<protocol::ImeCommand>()) continue;
      // The command's content is not looked at: the reply is Korean whatever was asked for, which
      // is why the tests send "set:korean".
      auto frame = network::wire::encode_ime_state_event_frame({protocol::ImeLayout::Korean, 1});
      // The write is awaited before the next read, so two replies on one connection cannot
      // overlap. Its result is dropped, since only a failed read ends the loop.
      if (frame.ok()) (void)co_await ws->write_binary(*frame);
    }
  }

  // Declared before the acceptor because the acceptor is built on it and must be destroyed before
  // it; members are destroyed in reverse order.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

class EngineLibrary : public LoadedEngineTest {
 protected:
  // Runs after every test of the fixture, so each test also checks object ownership. Collecting
  // has to come first, as the counts are only expected to match once the remaining objects have
  // been finalized.
  void TearDown() override {
    rt_.collect_all();
    EXPECT_EQ(rt_.bad_finalizations(), 0u);
    EXPECT_EQ(rt_.finalizers_called(), rt_.posts_taken()) << "each posted object finalized exactly once";
  }

  // A wrong action byte is reported but does not stop the read, so the caller still gets the text
  // for its own message.
  static std::string panic_text(const Bytes& envelope) {
    EnvelopeReader r(envelope);
    EXPECT_EQ(r.action(), LUMAPHORE_ACTION_PANIC);
    return r.text();
  }
};

TEST_F(EngineLibrary, ExportsExactlyItsCBoundary) {
  // -D lists the dynamic symbols and --defined-only leaves out those the library merely imports.
  const std::string cmd = std::string("nm -D --defined-only ") + LUMAPHORE_ENGINE_LIBRARY;
  // pclose is the deleter, so the pipe is closed even when an assertion leaves the test early. If
  // nm itself fails it prints no symbols, and the set comparison at the end fails.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), &::pclose);
  ASSERT_TRUE(pipe);
  std::set<std::string> engine_exports;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    // Takes what follows the last space, without the newline. For "0000000000001139 T
    // engine_buffer_new\n" the last space is at 18 and the last character before the newline at
    // 35, so the name starts at 19 and is 35 - 18 = 17 characters long.
    const auto name = s.substr(s.rfind(' ') + 1, s.find_last_not_of("\n") - s.rfind(' '));
    if (name.rfind("engine_", 0) == 0) {
      engine_exports.insert(name);
    } else if (name == "lm_log") {
      // The C audio player's system-log line.
    } else {
      // rfind with position 0 matches only at the start, so it is a prefix test. A mangled C++
      // symbol that leaks out of the library, starting with _Z, fails here.
      EXPECT_EQ(name.rfind("lumaphore_", 0), 0u) << "unexpected export " << name;
    }
  }
  // Set equality catches both a missing export and an additional one with the engine_ prefix.
  EXPECT_EQ(engine_exports, (std::set<std::string>{"engine_content_hash", "engine_attach_ui_runtime",
                                                   "engine_set_post_object", "engine_create_shutdown_callback",
                                                   "engine_buffer_new", "engine_buffer_resize", "engine_buffer_free",
                                                   "engine_dispatch_sync", "engine_free_sync_result",
                                                   "engine_dispatch_async"}));
}

TEST_F(EngineLibrary, ContentHashIsFixed) {
  // The literal is checked as well as the macro: a change made to the library and the header
  // together would pass the macro check alone.
  EXPECT_EQ(engine_.content_hash(), 2128643580);
  EXPECT_EQ(engine_.content_hash(), LUMAPHORE_CONTENT_HASH);
}

// Tries the versions on both sides of 2 and a null table before the accepted one, so a refused
// attach must not prevent a later good one.
TEST_F(EngineLibrary, RuntimeTableNeedsMajorVersionTwo) {
  EXPECT_EQ(engine_.attach_ui_runtime(rt_.table(3)), -1);
  EXPECT_EQ(engine_.attach_ui_runtime(rt_.table(1)), -1);
  EXPECT_EQ(engine_.attach_ui_runtime(nullptr), -1);
  EXPECT_EQ(engine_.attach_ui_runtime(rt_.table(2)), 0);
}

TEST_F(EngineLibrary, BuffersNewGrowShrinkAndFree) {
  const auto empty = engine_.buffer_new(0);
  EXPECT_NE(empty.ptr, nullptr);
  EXPECT_EQ(empty.len, 0);
  // The same empty pointer goes to both free functions in turn, so neither may release memory when
  // the length is 0.
  engine_.buffer_free(empty.ptr, 0);
  engine_.free_sync_result(empty.ptr, 0);

  auto b = engine_.buffer_new(4);
  ASSERT_EQ(b.len, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.ptr[i], 0);
  for (int i = 0; i < 4; ++i) b.ptr[i] = static_cast<std::uint8_t>(i + 1);
  // A resize takes the old length and returns a new descriptor, which replaces b each time because
  // the old pointer may no longer be valid. Growing from 4 to 10 keeps the first four bytes and
  // fills the other six with zeros.
  b = engine_.buffer_resize(b.ptr, 4, 10);
  ASSERT_EQ(b.len, 10);
  EXPECT_EQ(Bytes(b.ptr, b.ptr + 10), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0}));
  b = engine_.buffer_resize(b.ptr, 10, 4);
  ASSERT_EQ(b.len, 4);
  EXPECT_EQ(Bytes(b.ptr, b.ptr + 4), (Bytes{1, 2, 3, 4}));
  // Shrinking to 0 must still give a non-null pointer, and that pointer must be accepted as the
  // start of the next growth.
  b = engine_.buffer_resize(b.ptr, 4, 0);
  EXPECT_NE(b.ptr, nullptr);
  EXPECT_EQ(b.len, 0);
  b = engine_.buffer_resize(b.ptr, 0, 3);
  EXPECT_EQ(Bytes(b.ptr, b.ptr + 3), (Bytes{0, 0, 0}));
  engine_.buffer_free(b.ptr, b.len);
}

TEST_F(EngineLibrary, SyncCallAnswersWithItsEnvelope) {
  const auto env = call_sync(engine_, LUMAPHORE_FN_greet, Args().text("abc").bytes());
  EnvelopeReader r(env);
  EXPECT_EQ(r.action(), LUMAPHORE_ACTION_SUCCESS);
  EXPECT_NE(r.text().find("abc"), std::string::npos);
  EXPECT_TRUE(r.at_end()) << "the result buffer is exactly the envelope";
}

TEST_F(EngineLibrary, ExtraArgumentBytesAreAPanic) {
  // One row takes no arguments and the other takes one text, so the check for leftover bytes is
  // exercised both with nothing read and after a complete argument.
  for (std::int32_t id : {LUMAPHORE_FN_video_frames_received, LUMAPHORE_FN_greet}) {
    auto args = id == LUMAPHORE_FN_greet ? Args().text("x") : Args();
    args.u8(0);
    const auto env = call_sync(engine_, id, args.bytes());
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env[0], LUMAPHORE_ACTION_PANIC) << id;
  }
}

TEST_F(EngineLibrary, AFaultingCallIsFollowedByOneThatWorks) {
  // A row whose function is not built yet faults like any other panic.
  const auto bad = call_sync(engine_, LUMAPHORE_FN_greet, Args().raw("\x05\x00\x00\x00\x61", 5).bytes());
  // The length prefix announces 5 bytes but only one, 0x61, follows.
  EXPECT_EQ(bad.at(0), LUMAPHORE_ACTION_PANIC);
  const auto good = call_sync(engine_, LUMAPHORE_FN_greet, Args().text("after").bytes());
  EnvelopeReader r(good);
  EXPECT_EQ(r.action(), LUMAPHORE_ACTION_SUCCESS);
  EXPECT_NE(r.text().find("after"), std::string::npos);
}

TEST_F(EngineLibrary, ANullArgumentBufferReadsAsEmpty) {
  // Calls the dispatcher directly so that a null pointer can go with non-zero sizes. The sizes
  // must be ignored: greet then finds no text to read and panics.
  const auto env = engine_.dispatch_sync(LUMAPHORE_FN_greet, nullptr, 16, 4);
  ASSERT_GT(env.len, 0);
  EXPECT_EQ(env.ptr[0], LUMAPHORE_ACTION_PANIC);
  // A direct dispatch leaves the result with the caller, which has to free it with the same
  // pointer and length.
  engine_.free_sync_result(env.ptr, env.len);
}

TEST_F(EngineLibrary, InvalidUtf8IsAPanicAndTheFunctionDoesNotRun) {
  // The prefix gives a length of 2, which is correct, so only the content is at fault: 0xC3 opens
  // a two-byte sequence and 0x28 is not a continuation byte.
  const auto env = call_sync(engine_, LUMAPHORE_FN_greet, Args().raw("\x02\x00\x00\x00\xc3\x28", 6).bytes());
  EXPECT_NE(panic_text(env).find("UTF-8"), std::string::npos);
}

TEST_F(EngineLibrary, ShortAsyncArgumentsAnswerOnePanicAndCallNothing) {
  const auto port = rt_.open_port();
  // send_key_event takes u32, bool, u32 (9 bytes); 8 are given.
  call_async(engine_, LUMAPHORE_FN_send_key_event, port, Args().u32(4).u32(0).bytes());
  const auto env = rt_.wait_next(port);
  ASSERT_TRUE(env);
  const auto text = panic_text(*env);
  // The first u32 uses 4 bytes and the bool 1, which leaves 3 of the 8 for a last u32 that needs
  // 4.
  EXPECT_NE(text.find("argument buffer ended"), std::string::npos) << text;
  // The absence of a second envelope cannot be waited for, so the test allows it a short time to
  // turn up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rt_.queued(port), 0u) << "exactly one envelope";
}

TEST_F(EngineLibrary, SignalingModeOutOfRangeHasTheFixedPanicText) {
  // The i32 is the signaling mode, and 2 is the value the panic text has to name.
  const auto args = Args().u8(0).u8(1).i32(2).u8(0).u8(0).u8(0);
  const auto text = panic_text(answer_of(LUMAPHORE_FN_start_video_session, args));
  // Compared as a prefix because a backtrace can follow the message once init_app has run.
  EXPECT_EQ(text.rfind("internal error: entered unreachable code: Invalid variant for SignalingModeDto: 2", 0), 0u)
      << text;
}

TEST_F(EngineLibrary, InitAppAnswersSuccessOnly) {
  EXPECT_EQ(answer_of(LUMAPHORE_FN_init_app), (Bytes{LUMAPHORE_ACTION_SUCCESS}));
}

TEST_F(EngineLibrary, StreamRegistrationKeepsItsSinkApartFromTheReply) {
  // The sink's port travels as decimal text, so it is opened under a fixed number that the
  // argument can spell out. The reply goes to a different port.
  rt_.open_port(12345);
  EXPECT_EQ(answer_of(LUMAPHORE_FN_host_cursor_stream, Args().text("12345")), (Bytes{LUMAPHORE_ACTION_SUCCESS}))
      << "the reply holds only the action byte";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rt_.queued(12345), 0u) << "nothing on the sink's port: the kept sink stays open";
}

// Items reach the sink's port led by action 0; when the engine drops its
// last copy of the sink (after a refused item), the port receives the
// single byte 2. The input-method stream's items come from a control
// session on loopback that answers input-method commands.
TEST_F(EngineLibrary, StreamItemsAndTheCloseReachTheSinksPort) {
  ::unsetenv("DISPLAY");  // the keyboard bridge that start_input_session starts grabs nothing here
  // Lives to the end of the test, so it is still answering when the input session is stopped.
  ImeAnsweringHost host;
  const auto sink = rt_.open_port();
  EXPECT_EQ(answer_of(LUMAPHORE_FN_ime_state_stream, Args().text(std::to_string(sink))),
            (Bytes{LUMAPHORE_ACTION_SUCCESS}));
  {
    // Registering alone produces an item. It has to be taken off the port here, or the next wait
    // would return it instead of the answer to the command.
    auto first = rt_.wait_next(sink);
    ASSERT_TRUE(first);
    EnvelopeReader r(*first);
    EXPECT_EQ(r.action(), LUMAPHORE_ACTION_SUCCESS) << "the last known state, as an item";
    EXPECT_FALSE(r.text().empty());
    EXPECT_TRUE(r.at_end());
  }
  const auto started = answer_of(LUMAPHORE_FN_start_input_session, Args().opt_text(host.addr()));
  ASSERT_FALSE(started.empty());  // the session is kept even when no keyboard bridge can start here
  // The action byte only confirms the call. The state comes back separately: the command goes to
  // the host, its reply returns over the control session, and the engine posts that to the sink.
  ASSERT_EQ(answer_of(LUMAPHORE_FN_send_ime_command, Args().text("set:korean")), (Bytes{LUMAPHORE_ACTION_SUCCESS}));
  {
    auto item = rt_.wait_next(sink);
    ASSERT_TRUE(item);
    EnvelopeReader r(*item);
    EXPECT_EQ(r.action(), LUMAPHORE_ACTION_SUCCESS);
    EXPECT_EQ(r.text(), "korean");
    EXPECT_TRUE(r.at_end());
  }
  // Set before the command is sent, so that the item caused by the host's second reply is the one
  // refused. That item never reaches the port, and the close byte is the next thing to arrive.
  rt_.refuse_next_post(sink);
  ASSERT_EQ(answer_of(LUMAPHORE_FN_send_ime_command, Args().text("set:korean")), (Bytes{LUMAPHORE_ACTION_SUCCESS}));
  const auto closed = rt_.wait_next(sink);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (Bytes{LUMAPHORE_ACTION_CLOSE_STREAM}));
  EXPECT_EQ(answer_of(LUMAPHORE_FN_stop_input_session), (Bytes{LUMAPHORE_ACTION_SUCCESS}));
}

TEST_F(EngineLibrary, ABadSinkTextRegistersNothing) {
  rt_.open_port(12345);
  const auto text = panic_text(answer_of(LUMAPHORE_FN_host_cursor_stream, Args().text("12a45")));
  EXPECT_NE(text.find("12a45"), std::string::npos) << text;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rt_.queued(12345), 0u);
}

// Every row is built: no row is left to its "not implemented" stand-in.
// A sync and an async row answer as their functions say.
TEST_F(EngineLibrary, RowsAnswerWithTheirFunctionsNotAStandIn) {
  const auto nonce = call_sync(engine_, LUMAPHORE_FN_apple_nonce);
  EnvelopeReader r(nonce);
  // On failure the message shows the envelope's text, which starts after the action byte and a
  // 4-byte length.
  ASSERT_EQ(r.action(), LUMAPHORE_ACTION_SUCCESS) << (nonce.size() > 5 ? std::string(nonce.begin() + 5, nonce.end()) : "");
  const auto lower_hex = [](const std::string& t, std::size_t length) {
    return t.size() == length && t.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  const auto raw = r.text();
  const auto hashed = r.text();
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(lower_hex(raw, 64)) << "32 random bytes in lower-case hex";
  EXPECT_TRUE(lower_hex(hashed, 64)) << "a SHA-256 digest in lower-case hex";
  EnvelopeReader again(call_sync(engine_, LUMAPHORE_FN_apple_nonce));
  ASSERT_EQ(again.action(), LUMAPHORE_ACTION_SUCCESS);
  EXPECT_NE(again.text(), raw) << "a fresh nonce each time";

  // Without a control session a viewport is cached and the call succeeds.
  EXPECT_EQ(answer_of(LUMAPHORE_FN_send_viewport, Args().u32(800).u32(600).u16(200)),
            (Bytes{LUMAPHORE_ACTION_SUCCESS}));
}

TEST_F(EngineLibrary, PanicsAfterInitAppCarryABacktrace) {
  ASSERT_EQ(answer_of(LUMAPHORE_FN_init_app), (Bytes{LUMAPHORE_ACTION_SUCCESS}));
  // A text starts with a 4-byte length, so a single byte ends the buffer while that length is
  // being read.
  const auto env = call_sync(engine_, LUMAPHORE_FN_greet, Args().u8(1).bytes());
  const auto text = panic_text(env);
  EXPECT_NE(text.find("argument buffer ended"), std::string::npos);
  EXPECT_NE(text.find('\n'), std::string::npos) << "message, then the backtrace: " << text;
}

TEST_F(EngineLibrary, AClosedReplyPortDropsTheEnvelope) {
  const auto port = rt_.open_port();
  // Opening and then closing gives a port number that was valid once and now refuses posts.
  rt_.close_port(port);
  call_async(engine_, LUMAPHORE_FN_init_app, port);
  // Nothing can arrive on a closed port, so the test polls the refusal count instead, for up to
  // 2000 x 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && rt_.posts_refused() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rt_.posts_refused(), 1u);
  EXPECT_EQ(rt_.live_objects(), 0u);
}

// Async and pool calls from many threads at once, the first of them also
// making the bridge's runtime and pool. (Run in a process of its own, before
// init_app, so its panics carry no backtrace and stay cheap.)
TEST_F(EngineLibrary, ConcurrentAsyncCallsEachAnswerOnce) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::vector<std::int64_t> ports;
  std::vector<std::int64_t> sinks;
  // All 320 reply ports and 320 sinks are opened before any thread starts, so the threads only
  // read the two vectors and need no lock.
  for (int i = 0; i < kThreads * kCalls; ++i) {
    ports.push_back(rt_.open_port());
    sinks.push_back(rt_.open_port());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Gives each call its own slot: thread 2, call 5 uses 2 * 40 + 5 = 85.
        const auto at = static_cast<std::size_t>(t * kCalls + i);
        // Even calls register a stream and odd ones send a viewport, so both kinds overlap on
        // every thread, with a sync call after each.
        if (i % 2 == 0) {
          call_async(engine_, LUMAPHORE_FN_ime_state_stream, ports[at], Args().text(std::to_string(sinks[at])).bytes());
        } else {
          call_async(engine_, LUMAPHORE_FN_send_viewport, ports[at], Args().u32(1).u32(2).u16(1).bytes());
        }
        (void)call_sync(engine_, LUMAPHORE_FN_greet, Args().text("t").bytes());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto port : ports) ASSERT_TRUE(rt_.wait_next(port, std::chrono::seconds(30))) << port;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Only the reply ports must be empty; the sinks may hold stream items.
  for (auto port : ports) EXPECT_EQ(rt_.queued(port), 0u);
}

TEST_F(EngineLibrary, ShutdownCallbacksSwitchPostingOffAfterTheLastOne) {
  // Each callback counts as one holder, and posting stops only when both have been called.
  auto first = engine_.create_shutdown_callback();
  auto second = engine_.create_shutdown_callback();
  ASSERT_NE(first, nullptr);
  const auto port = rt_.open_port();
  first();
  call_async(engine_, LUMAPHORE_FN_init_app, port);
  ASSERT_TRUE(rt_.wait_next(port)) << "one holder left: replies still arrive";
  second();
  call_async(engine_, LUMAPHORE_FN_init_app, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rt_.queued(port), 0u) << "after the last one everything is discarded";
  EXPECT_EQ(rt_.posts_refused(), 0u) << "and every post reports success";
  // The test leaves posting switched off, so the recording function is installed again for
  // whatever uses the engine next.
  engine_.set_post_object(&RecordingRuntime::post_object);
}

using EngineLibraryDeathTest = EngineLibrary;

// In the threadsafe style the child process runs the test binary again up to the statement under
// test, instead of carrying on from a fork of a process that may already have threads.
TEST_F(EngineLibraryDeathTest, AnIdWithoutARowEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Covers ids with no row at all and ids whose row exists but belongs to the other dispatcher;
  // both must end the process rather than answer with a panic envelope.
  struct Case {
    const char* what;
    bool sync;
    std::int32_t id;
  } cases[] = {
      {"unknown id, sync", true, 25},
      {"unknown id, async", false, 999},
      {"negative id", true, -1},
      {"async id to the sync dispatcher", true, LUMAPHORE_FN_send_key_event},
      {"pool id to the sync dispatcher", true, LUMAPHORE_FN_init_app},
      {"sync id to the async dispatcher", false, LUMAPHORE_FN_greet},
  };
  for (const auto& c : cases) {
    // Fails if the call returns normally as well as if the process ends without this text on its
    // standard error.
    EXPECT_DEATH(
        {
          if (c.sync) {
            (void)call_sync(engine_, c.id);
          } else {
            // Port 1 is never opened, since the process has to end before any reply could be
            // posted.
            call_async(engine_, c.id, 1);
          }
        },
        "internal error: entered unreachable code")
        << c.what;
  }
}

}  // namespace
}  // namespace lumaphore::engine::testing
