// Keys, pointer moves and stops go on while long engine calls wait: calls
// that wait for the coordinator, for a host's answer or for a session's
// connect never hold the threads the input and stop calls need.
//
// The asynchronous runtime is sized as on a machine with two processors,
// and more long calls than it has threads are held by fakes that answer
// only when the test releases them. The input and stop calls must answer
// while every long call is still provably held.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "bridge/api.hpp"
#include "bridge/dispatch.hpp"
#include "fake_identity_session.hpp"
#include "identity/shared_session.hpp"
#include "input/adoption.hpp"
#include "input_fixture.hpp"
#include "lumaphore/engine/boundary.h"

namespace lumaphore::engine::input::testing {
namespace {

using engine::testing::Args;
using engine::testing::call_async;
using engine::testing::FakeIdentitySession;
namespace ident = engine::api::identity;

// Before the first dispatch of this process.
const bool g_runtime_sized = bridge::size_async_runtime_for_tests(2);

// Generous: only reached when a call never answers.
constexpr std::chrono::seconds kSafety{20};

// The sessions start_input_session makes: each one's connect hangs until released.
struct StartedLinks {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline std::vector<std::shared_ptr<FakeControlLink>> made;
  static SharedControlLink make(const std::string&, std::chrono::steady_clock::duration) {
    auto link = std::make_shared<FakeControlLink>(false);
    link->hold_connects(true);
    {
      std::lock_guard lock(mutex);
      made.push_back(link);
    }
    changed.notify_all();
    return link;
  }
  // Whether `n` sessions were made and each one's connect has started.
  static bool connecting(int n) {
    std::vector<std::shared_ptr<FakeControlLink>> links;
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, kSafety, [&] { return made.size() >= static_cast<std::size_t>(n); })) return false;
      links = made;
    }
    for (const auto& l : links)
      if (!l->wait_connects(1)) return false;
    return true;
  }
  static void release_all() {
    std::lock_guard lock(mutex);
    for (const auto& l : made) l->release_held();
  }
  static void clear() {
    std::lock_guard lock(mutex);
    made.clear();
  }
};

class StarvedRuntimeTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    identity_ = std::make_shared<FakeIdentitySession>();
    ident::detail::reset_shared_session([fake = identity_](std::string_view) { return fake; });
    set_websocket_session_factory(&StartedLinks::make);
    StartedLinks::clear();
  }
  void TearDown() override {
    identity_->release_calls();
    StartedLinks::release_all();
    set_websocket_session_factory(nullptr);
    ident::detail::reset_shared_session();
    InputTest::TearDown();
  }

  std::int64_t dispatch(std::int32_t id, const Args& args = {}) {
    const auto port = rt_.open_port();
    call_async(engine_, id, port, args.bytes());
    return port;
  }
  std::uint8_t action_on(std::int64_t port) {
    auto envelope = rt_.wait_next(port, std::chrono::duration_cast<std::chrono::milliseconds>(kSafety));
    return envelope && !envelope->empty() ? (*envelope)[0] : 0xFF;
  }

  engine::testing::EngineExports engine_ = LUMAPHORE_LINKED_ENGINE_EXPORTS();
  std::shared_ptr<FakeIdentitySession> identity_;
};

// One kind of long call: how to hold it, start one, and know that `n` are held.
struct LongCall {
  const char* what;
  std::function<void(FakeIdentitySession&, FakeControlLink&)> hold;
  std::int32_t id;
  std::function<Args()> args;
  std::function<bool(FakeIdentitySession&, FakeControlLink&, int n)> held;
};

TEST_F(StarvedRuntimeTest, InputAndStopsAnswerWhileLongCallsHoldMoreThreadsThanTheRuntimeHas) {
  ASSERT_TRUE(g_runtime_sized);
  ASSERT_EQ(bridge::async_runtime_threads(), 2u);
  const int n = 2 * static_cast<int>(bridge::async_runtime_threads()) + 2;

  const auto identity_held = [](FakeIdentitySession& id, FakeControlLink&, int k) { return id.wait_held(k); };
  const auto hold_identity = [](FakeIdentitySession& id, FakeControlLink&) { id.hold_calls(); };
  const LongCall kinds[] = {
      {"pair_start on a coordinator that does not answer", hold_identity, LUMAPHORE_FN_pair_start,
       [] { return Args().text("Desk").opt_text(std::nullopt); }, identity_held},
      {"a connect request waiting for the host's approval", hold_identity, LUMAPHORE_FN_request_session_connect,
       [] { return Args().text("6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9").opt_text(std::nullopt); }, identity_held},
      {"list_devices on a coordinator that does not answer", hold_identity, LUMAPHORE_FN_list_devices,
       [] { return Args().opt_text(std::nullopt); }, identity_held},
      {"an input-method command the host does not answer",
       [](FakeIdentitySession&, FakeControlLink& link) {
         link.script<protocol::ImeCommand>(
             FakeControlLink::Script::held(ImeStateEvent{protocol::ImeLayout::Korean, 1}));
       },
       LUMAPHORE_FN_send_ime_command, [] { return Args().text("set:korean"); },
       [](FakeIdentitySession&, FakeControlLink& link, int k) {
         return link.wait_events(static_cast<std::size_t>(k));
       }},
      {"an input session start whose connect hangs", [](FakeIdentitySession&, FakeControlLink&) {},
       LUMAPHORE_FN_start_input_session, [] { return Args().opt_text("127.0.0.1:9"); },
       [](FakeIdentitySession&, FakeControlLink&, int k) { return StartedLinks::connecting(k); }},
  };

  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    auto link = connect_fake();
    kind.hold(*identity_, *link);
    std::vector<std::int64_t> long_ports;
    for (int i = 0; i < n; ++i) long_ports.push_back(dispatch(kind.id, kind.args()));
    ASSERT_TRUE(kind.held(*identity_, *link, n)) << "every long call is waiting";

    const auto key = dispatch(LUMAPHORE_FN_send_key_event, Args().u32(0x00070004).boolean(true).u32(0));
    const auto move =
        dispatch(LUMAPHORE_FN_send_mouse_event, Args().text("move").f64(0.5).f64(0.5).text("left").i32(0).i32(0));
    const auto stop_video = dispatch(LUMAPHORE_FN_stop_video_session);
    EXPECT_EQ(action_on(key), 0);
    EXPECT_EQ(action_on(move), 0);
    EXPECT_EQ(action_on(stop_video), 0);
    const auto stop_input = dispatch(LUMAPHORE_FN_stop_input_session);
    EXPECT_EQ(action_on(stop_input), 0);
    for (auto port : long_ports) EXPECT_EQ(rt_.queued(port), 0u) << "the long calls are still held";

    identity_->release_calls();
    link->release_held();
    StartedLinks::release_all();
    for (auto port : long_ports) EXPECT_NE(action_on(port), 0xFF) << "each long call answers once released";
    StartedLinks::clear();
    (void)session_slot().take();
    capture_bridge().stop();
  }
}

}  // namespace
}  // namespace lumaphore::engine::input::testing
