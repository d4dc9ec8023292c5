// The video session's control calls and its thread, against a scripted
// media client (and, for the refusing host and the relayed failures, the
// real attempt) with timings shortened to milliseconds.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../identity/identity_test_support.hpp"
#include "../input/fake_control_link.hpp"
#include "bridge/api.hpp"
#include "input/adoption.hpp"
#include "input/input_runtime.hpp"
#include "lumaphore/audio_output/fake.hpp"
#include "media/audio_player.hpp"
#include "media/media.hpp"
#include "core/panic.hpp"
#include "core/video_state.hpp"
#include "fake_identity_session.hpp"
#include "hung_stack_preparation.hpp"
#include "lumaphore/network/link_stats.hpp"
#include "lumaphore/network/rtc_config.hpp"
#include "lumaphore/webrtc/async.hpp"
#include "lumaphore/webrtc/fake.hpp"
#include "session/video_session.hpp"
#include "thread_names.hpp"

namespace lumaphore::engine::testing {
namespace {

namespace asio = boost::asio;
namespace session = ::lumaphore::engine::session;
using namespace std::chrono_literals;
using network::MediaError;
using network::MediaResult;
using boundary::SignalingModeDto;
using boundary::VideoSessionState;
using IdentityError = ::lumaphore::identity::IdentityError;
using Uuid = ::lumaphore::Uuid;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kPeer = "6f1c2e4a-9b7d-4c3e-8a21-0d5f6b7c8e90";
constexpr const char* kSelf = "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9";



template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the scripted client does with one attempt.
enum class Behaviour {
  UntilCancel,   // ends with success once the cancel flag is up, as the real session does
  IgnoreCancel,  // waits until the runtime cancels it
  Stuck,         // ignores the flag and the cancellation: only the runtime's end destroys it
  Succeed,
  Fail,          // with `error`
  Gated,         // ignores the flag and the cancellation; ends with success once the gate is open
};

// A scripted media client: records each attempt, behaves as told. Attempts
// still running register their cancel flag.
struct ScriptedClient {
  std::mutex mutex;
  Behaviour behaviour = Behaviour::UntilCancel;
  std::optional<MediaError> error;
  std::vector<session::SessionInput> inputs;
  std::vector<std::uint64_t> timeouts;
  std::multiset<CancelFlag> running;
  std::vector<session::Sinks> sinks;         // copies of each attempt's sinks
  std::vector<std::weak_ptr<int>> frames;    // alive while the attempt's frame is
  std::atomic<bool> gate{false};             // Behaviour::Gated

  session::AttemptRunner runner() {
    return [this](const session::SessionInput& input, const session::Sinks& given,
                  std::uint64_t timeout) -> asio::awaitable<MediaResult> {
      Behaviour b;
      auto in_frame = std::make_shared<int>(0);
      {
        std::lock_guard lock(mutex);
        inputs.push_back(input);
        timeouts.push_back(timeout);
        running.insert(input.cancel);
        sinks.push_back(given);
        frames.push_back(in_frame);
        b = behaviour;
      }
      struct Leave {
        ScriptedClient* self;
        CancelFlag flag;
        ~Leave() {
          std::lock_guard lock(self->mutex);
          self->running.erase(self->running.find(flag));
        }
      } leave{this, input.cancel};
      asio::steady_timer timer(co_await asio::this_coro::executor);
      switch (b) {
        case Behaviour::UntilCancel:
          while (!input.cancel->load()) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          co_return MediaResult{};
        case Behaviour::IgnoreCancel:
          timer.expires_after(1h);
          co_await timer.async_wait(asio::use_awaitable);
          co_return MediaResult{};
        case Behaviour::Stuck:
          co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
          timer.expires_after(1h);
          co_await timer.async_wait(asio::use_awaitable);
          co_return MediaResult{};
        case Behaviour::Gated:
          co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
          while (!gate.load()) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          co_return MediaResult{};
        case Behaviour::Succeed:
          co_return MediaResult{};
        case Behaviour::Fail:
          break;
      }
      std::lock_guard lock(mutex);
      co_return Err(*error);
    };
  }
  std::size_t attempts() {
    std::lock_guard lock(mutex);
    return inputs.size();
  }
  session::Sinks sinks_of(std::size_t attempt) {
    std::lock_guard lock(mutex);
    return sinks.at(attempt);
  }
  std::weak_ptr<int> frame_of(std::size_t attempt) {
    std::lock_guard lock(mutex);
    return frames.at(attempt);
  }
  // Running attempts whose cancel flag is still down.
  int live() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& flag : running) n += flag->load() ? 0 : 1;
    return n;
  }
};

session::SessionTimings fast_timings() {
  session::SessionTimings t;
  t.retry_delay = 1ms;
  t.cancel_poll = 1ms;
  t.cancel_grace = 30ms;
  return t;
}

class VideoSessionTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // Each session starts the sound player: a device of the test's own, not
    // the system's (opening ALSA at every start is slow and says nothing here).
    media::audio_player().set_outputs(outputs_);
    use_scripted();
    fake_ = std::make_shared<FakeIdentitySession>("http://coordinator.test");
    fake_->device_id = std::optional<Uuid>(Uuid::parse(kSelf).value());
    ident::detail::reset_shared_session([fake = fake_](std::string_view) { return fake; });
  }
  void TearDown() override {
    (void)api::stop_video_session();
    EXPECT_TRUE(eventually([] { return session::live_session_threads() == 0; }, 5000ms));
    session::detail::set_config(std::nullopt);
    network::set_turn_servers({});
    media::audio_player().set_outputs(platform::audio_output::system_outputs());
    IdentityTest::TearDown();
  }

  void use_scripted(session::SessionTimings timings = fast_timings()) {
    session::SessionConfig config;
    config.timings = timings;
    config.attempt = client_.runner();
    session::detail::set_config(config);
  }
  void use_real(session::SessionTimings timings = fast_timings()) {
    session::SessionConfig config;
    config.timings = timings;
    session::detail::set_config(config);
  }

  static VideoSessionState state() { return api::video_session_state(); }
  static bool wait_for_end() {
    return eventually([] { return session::live_session_threads() == 0; }, 20s);
  }
  static Result<void, std::string> start_lan(std::optional<std::string> addr = "127.0.0.1:9") {
    return api::start_video_session(std::move(addr), std::nullopt, std::nullopt, std::nullopt, std::string(kKey));
  }
  static Result<void, std::string> start_relayed(std::optional<std::string> peer = std::string(kPeer)) {
    return api::start_video_session(std::nullopt, SignalingModeDto::cloud, std::string("http://coordinator.test"),
                                    std::move(peer), std::nullopt);
  }

  platform::audio_output::FakeOutputFactory outputs_;
  ScriptedClient client_;
  std::shared_ptr<FakeIdentitySession> fake_;
};

// ---------------------------------------------------------------------------
// Start, stop and the thread's lifetime.

TEST_F(VideoSessionTest, StopDuringTheFirstAttemptEndsTheThreadWithinGraceAndLeavesNoRuntimeThread) {
  client_.behaviour = Behaviour::IgnoreCancel;  // only the grace and the abandon end it
  ASSERT_TRUE(start_lan().ok());
  EXPECT_EQ(state(), VideoSessionState::running);
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 1; }));
  EXPECT_TRUE(api::is_video_stream_active());
  // Workers name themselves once they run: on a busy machine the last may not have yet.
  EXPECT_EQ(threads_named(session::kSessionThreadName), 1);
  EXPECT_TRUE(eventually([&] {
    return threads_named(session::kWorkerThreadName) == static_cast<int>(session::kRuntimeWorkers);
  }));

  ASSERT_TRUE(api::stop_video_session().ok());
  EXPECT_EQ(state(), VideoSessionState::idle) << "idle at once";
  // The attempt ignores its cancel flag and would wait an hour: that the
  // thread ends at all shows that the grace ran out and the runtime
  // cancelled it. (How soon is the machine's business, not the test's.)
  ASSERT_TRUE(wait_for_end());
  // (The total is not compared: sanitizers start helper threads of their own.)
  // The thread reports its end just before it returns; the system drops it a moment later.
  EXPECT_TRUE(eventually([&] { return threads_named(session::kSessionThreadName) == 0; }));
  EXPECT_EQ(threads_named(session::kWorkerThreadName), 0);
  EXPECT_EQ(state(), VideoSessionState::idle);
  EXPECT_FALSE(api::is_video_stream_active());
  EXPECT_EQ(log_count("WebRTC media client stopped"), 1u);
}

TEST_F(VideoSessionTest, StopWhileTheAttemptEndsByItselfInTheGraceStillCountsAsStopped) {
  client_.behaviour = Behaviour::UntilCancel;
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 1; }));
  ASSERT_TRUE(api::stop_video_session().ok());
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(state(), VideoSessionState::idle);
  EXPECT_EQ(log_count("WebRTC media client stopped"), 1u);
  EXPECT_EQ(log_count("session ended"), 0u);
}

TEST_F(VideoSessionTest, StartHandsTheThreadItsInputs) {
  client_.behaviour = Behaviour::UntilCancel;
  ASSERT_TRUE(api::start_video_session(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::string("  ") + kKey + "\n")
                  .ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 1; }));
  {
    std::lock_guard lock(client_.mutex);
    const auto& in = client_.inputs[0];
    EXPECT_FALSE(in.relayed);
    EXPECT_EQ(in.media_addr, "127.0.0.1:9848");
    ASSERT_TRUE(in.session_key.has_value());
    EXPECT_EQ(in.session_key->to_hex(), kKey);
    EXPECT_EQ(in.generation, video_state().session_generation());
    EXPECT_EQ(client_.timeouts[0], 15u);
  }
  ASSERT_TRUE(api::stop_video_session().ok());
  ASSERT_TRUE(wait_for_end());

  // Relayed: no key needed (one given is ignored), a 30 s connection limit.
  ASSERT_TRUE(api::start_video_session(std::string("10.0.0.1:1"), SignalingModeDto::cloud,
                                       std::string("http://c.test"), std::string(kPeer), std::string(kKey))
                  .ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 2; }));
  std::lock_guard lock(client_.mutex);
  const auto& in = client_.inputs[1];
  EXPECT_TRUE(in.relayed);
  EXPECT_FALSE(in.session_key.has_value());
  EXPECT_EQ(in.coordinator_url, "http://c.test");
  EXPECT_EQ(in.peer_device_id, kPeer);
  EXPECT_EQ(client_.timeouts[1], 30u);
}

TEST_F(VideoSessionTest, RefusedStartsLeaveIdleAndStopTheEarlierSession) {
  struct Case {
    const char* name;
    std::optional<SignalingModeDto> mode;
    std::optional<std::string> key;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"not hex", std::nullopt, std::string("zz"), "session key: "},
      {"short key", std::nullopt, std::string("0011"), "session key must be 32 bytes"},
      {"no key, no mode", std::nullopt, std::nullopt, "LAN session needs the host-approved session key"},
      {"no key, LAN mode", SignalingModeDto::lanDirect, std::nullopt, "LAN session needs the host-approved session key"},
      {"bad key, relayed", SignalingModeDto::cloud, std::string("xyz"), "session key: "},
  };
  client_.behaviour = Behaviour::UntilCancel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_lan().ok());
    ASSERT_TRUE(eventually([&] { return client_.live() == 1; }));
    const auto result = api::start_video_session(std::nullopt, c.mode, std::nullopt, std::string(kPeer), c.key);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << result.error();
    EXPECT_EQ(state(), VideoSessionState::idle);
    EXPECT_TRUE(eventually([&] { return client_.live() == 0; })) << "the earlier session's flag is raised";
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(state(), VideoSessionState::idle) << "the old thread wrote nothing";
  }
}

TEST_F(VideoSessionTest, EachOutcomeWritesItsState) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::optional<MediaError> error;
    bool relayed;
    VideoSessionState expected;
    const char* log_line;
  };
  const Case cases[] = {
      {"host ended", Behaviour::Succeed, std::nullopt, false, VideoSessionState::ended,
       "WebRTC media client session ended"},
      {"no route", Behaviour::Fail, MediaError(MediaError::NatTraversal{}), false,
       VideoSessionState::natTraversalFailed, "NAT traversal failed"},
      {"refused", Behaviour::Fail, MediaError(MediaError::Unauthorized{"bad tag"}), false,
       VideoSessionState::unauthorized, "signaling not authorized: bad tag"},
      {"relayed timeout", Behaviour::Fail, MediaError(MediaError::Timeout{}), true, VideoSessionState::failed,
       "video session gave up after 1 attempt(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(client_.mutex);
      client_.behaviour = c.behaviour;
      client_.error = c.error;
    }
    const auto before = client_.attempts();
    ASSERT_TRUE((c.relayed ? start_relayed() : start_lan()).ok());
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(client_.attempts(), before + 1) << "no retry after a final outcome";
    EXPECT_EQ(state(), c.expected);
    EXPECT_GE(log_count(c.log_line), 1u) << log_text();
  }
}

TEST_F(VideoSessionTest, TransientFailuresAreRetriedUpToTheLimit) {
  auto timings = fast_timings();
  timings.lan_attempts = 5;
  use_scripted(timings);
  client_.behaviour = Behaviour::Fail;
  client_.error = MediaError(MediaError::WebRtc{"ice failed"});
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(client_.attempts(), 5u);
  EXPECT_EQ(state(), VideoSessionState::failed);
  EXPECT_EQ(log_count("video session attempt 5 failed: webrtc: ice failed"), 1u);
  EXPECT_EQ(log_count("retrying WebRTC media client (attempt 5/5)"), 1u);
  EXPECT_EQ(log_count("retrying WebRTC media client (attempt 1/5)"), 0u);
}

TEST_F(VideoSessionTest, AReplacedSessionNeverWritesTheNewerState) {
  // A thread whose generation is stale ends with every kind of outcome and
  // leaves the current state alone.
  client_.behaviour = Behaviour::UntilCancel;
  ASSERT_TRUE(start_lan().ok());
  const auto current = video_state().session_generation();
  for (auto error : {std::optional<MediaError>{}, std::optional<MediaError>(MediaError::NatTraversal{}),
                     std::optional<MediaError>(MediaError::Timeout{})}) {
    ScriptedClient stale;
    stale.behaviour = error ? Behaviour::Fail : Behaviour::Succeed;
    stale.error = error;
    session::SessionConfig config;
    config.timings = fast_timings();
    config.timings.lan_attempts = 2;
    config.attempt = stale.runner();
    session::SessionInput input;
    input.cancel = std::make_shared<std::atomic<bool>>(false);
    input.session_key = network::SessionKey::from_hex(kKey).value();
    input.generation = current - 1;
    session::video_session_thread(input, config);
    EXPECT_EQ(state(), VideoSessionState::running);
    EXPECT_EQ(video_state().session_generation(), current);
  }
}

// Holds the input thread until released (or the end of the scope), as a
// host event forwarder that does not finish would.
class InputThreadHeld {
 public:
  InputThreadHeld() {
    std::promise<void> holding;
    auto held = holding.get_future();
    asio::post(input::input_runtime(), [holding = std::move(holding), released = released_.get_future()]() mutable {
      holding.set_value();
      released.wait();
    });
    held.wait();
  }
  ~InputThreadHeld() { release(); }
  void release() {
    if (!std::exchange(released_set_, true)) released_.set_value();
  }

 private:
  std::promise<void> released_;
  bool released_set_ = false;
};

protocol::AudioPacket pcm_packet(std::uint8_t fill) {
  protocol::AudioPacket p;
  p.format = protocol::AudioFormat::Pcm;
  p.data.assign(64, fill);
  return p;
}

// A stopped session whose attempt never ends and whose host event
// forwarders overrun their limit: its thread, workers and attempt (the
// peer connection with its sockets and pipeline) all go; the bare context
// goes once the input thread has finished; and no sound it still hands on
// reaches the next session's player.
TEST_F(VideoSessionTest, AnEndedSessionWhoseForwardersOverrunLeavesNothingBehind) {
  auto& outputs = outputs_;
  auto timings = fast_timings();
  timings.abandon_wait = 5ms;
  timings.forwarder_limit = 5ms;
  use_scripted(timings);

  client_.behaviour = Behaviour::Stuck;
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 1; }));
  const auto generation = video_state().session_generation();
  auto link = std::make_shared<input::testing::FakeControlLink>();
  ASSERT_TRUE(input::adopt_control_channel(link, generation, input::input_runtime().get_executor()));
  const auto old_sinks = client_.sinks_of(0);
  const auto old_frame = client_.frame_of(0);

  InputThreadHeld held;  // the forwarders cannot finish
  ASSERT_TRUE(api::stop_video_session().ok());
  ASSERT_TRUE(wait_for_end()) << "the session thread does not wait for the forwarders";
  EXPECT_TRUE(eventually([] { return threads_named(session::kWorkerThreadName) == 0; }));
  EXPECT_TRUE(old_frame.expired()) << "the stuck attempt and all it held are destroyed";
  EXPECT_EQ(session::parked_runtimes(), 1);
  EXPECT_GE(log_count("did not finish within 5 ms"), 1u) << log_text();

  // The next session plays; the ended one's audio sink is still called.
  client_.behaviour = Behaviour::UntilCancel;
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 2; }));
  const auto new_sinks = client_.sinks_of(1);
  old_sinks.audio(pcm_packet(0xAA));
  new_sinks.audio(pcm_packet(0xBB));
  const auto played = [&](std::uint8_t fill) {
    const auto enqueued = outputs.record().enqueued;
    return std::any_of(enqueued.begin(), enqueued.end(),
                       [&](const auto& bytes) { return !bytes.empty() && bytes[0] == fill; });
  };
  ASSERT_TRUE(eventually([&] { return played(0xBB); }));
  EXPECT_FALSE(played(0xAA)) << "sound of the ended session reached the next one";

  held.release();
  EXPECT_TRUE(eventually([] { return session::parked_runtimes() == 0; }, 10000ms));
  ASSERT_TRUE(api::stop_video_session().ok());
}

// The teardown of a peer connection, as the real one does it: the close is
// handed to a thread of its own, which completes it (posts its close-done to
// the connection's executor) only once the test lets it. It also sees the
// frame of the attempt that closes.
class LateCloser {
 public:
  LateCloser() = default;
  LateCloser(const LateCloser&) = delete;
  LateCloser& operator=(const LateCloser&) = delete;
  ~LateCloser() { complete(); }

  // On the runtime, once.
  void enter(const std::shared_ptr<int>& frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
  }
  void hold(std::function<void()> close) {
    std::lock_guard lock(mutex_);
    thread_ = std::thread([released = released_.get_future(), close = std::move(close)]() mutable {
      ::pthread_setname_np(::pthread_self(), "lumaphore-tclos");  // not the runtime worker's name it inherits
      released.wait();
      close();
    });
  }
  void mark_resumed() { resumed_.store(true); }

  // The test.
  bool closing() {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
  }
  bool frame_alive() {
    std::lock_guard lock(mutex_);
    return !frame_.expired();
  }
  bool resumed() const { return resumed_.load(); }
  // Lets the close complete and waits for its thread.
  void complete() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      if (!std::exchange(released_set_, true)) released_.set_value();
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  std::mutex mutex_;
  std::promise<void> released_;
  bool released_set_ = false;
  std::thread thread_;
  std::weak_ptr<int> frame_;
  std::atomic<bool> resumed_{false};
};

// The fake peer connection, but its close completes late from the closer's
// thread.
class LateClosingPeer final : public webrtc::PeerConnection {
 public:
  LateClosingPeer(asio::any_io_executor executor, std::shared_ptr<LateCloser> closer)
      : fake_(std::make_shared<webrtc::FakePeerConnection>(std::move(executor))), closer_(std::move(closer)) {}

  void close(std::function<void()> done) override {
    closer_->hold([fake = fake_, done = std::move(done)]() mutable { fake->close(std::move(done)); });
  }

  void set_remote_offer(std::string sdp, std::function<void(Result<void, webrtc::Error>)> done) override {
    fake_->set_remote_offer(std::move(sdp), std::move(done));
  }
  void create_answer(std::function<void(Result<std::string, webrtc::Error>)> done) override {
    fake_->create_answer(std::move(done));
  }
  void set_local_answer(std::string sdp, std::function<void(Result<void, webrtc::Error>)> done) override {
    fake_->set_local_answer(std::move(sdp), std::move(done));
  }
  std::optional<std::string> local_description() const override { return fake_->local_description(); }
  void add_remote_candidate(webrtc::IceCandidate candidate,
                            std::function<void(Result<void, webrtc::Error>)> done) override {
    fake_->add_remote_candidate(std::move(candidate), std::move(done));
  }
  webrtc::PeerConnectionState connection_state() const noexcept override { return fake_->connection_state(); }
  webrtc::IceConnectionState ice_connection_state() const noexcept override { return fake_->ice_connection_state(); }
  webrtc::IceGatheringState ice_gathering_state() const noexcept override { return fake_->ice_gathering_state(); }
  void on_local_candidate(std::function<void(std::optional<webrtc::IceCandidate>)> handler) override {
    fake_->on_local_candidate(std::move(handler));
  }
  void on_gathering_state(std::function<void(webrtc::IceGatheringState)> handler) override {
    fake_->on_gathering_state(std::move(handler));
  }
  void on_connection_state(std::function<void(webrtc::PeerConnectionState)> handler) override {
    fake_->on_connection_state(std::move(handler));
  }
  void on_ice_connection_state(std::function<void(webrtc::IceConnectionState)> handler) override {
    fake_->on_ice_connection_state(std::move(handler));
  }
  void on_data_channel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> handler) override {
    fake_->on_data_channel(std::move(handler));
  }
  void on_video_packets(std::function<void(webrtc::RtpPacket)> packet, std::function<void()> closed) override {
    fake_->on_video_packets(std::move(packet), std::move(closed));
  }
  Result<void, webrtc::Error> request_keyframe() override { return fake_->request_keyframe(); }
  void get_stats(std::function<void(webrtc::StatsReport)> done) override { fake_->get_stats(std::move(done)); }

 private:
  std::shared_ptr<webrtc::FakePeerConnection> fake_;
  std::shared_ptr<LateCloser> closer_;
};

// An attempt that closes its connection at once, with a timer of the
// runtime in its frame; the close outlasts the grace and the abandon wait.
asio::awaitable<MediaResult> close_late(std::shared_ptr<LateCloser> closer) {
  auto in_frame = std::make_shared<int>(0);
  closer->enter(in_frame);
  auto ex = co_await asio::this_coro::executor;
  auto pc = std::make_shared<LateClosingPeer>(ex, closer);
  asio::steady_timer timer(ex);
  co_await webrtc::async_close(pc, asio::use_awaitable);
  closer->mark_resumed();
  co_return MediaResult{};
}

// A stopped session abandons an attempt whose peer connection is still
// closing; the runtime ends and is destroyed. When the close completes
// later, from the teardown's own thread, into the attempt's strand, that
// post is destroyed where it is made (with the attempt's frame, which the
// close held), and nothing of the attempt runs.
TEST_F(VideoSessionTest, APeerCloseThatCompletesAfterTheSessionIsGoneRunsNothing) {
  auto closer = std::make_shared<LateCloser>();
  session::SessionConfig config;
  config.timings = fast_timings();
  config.timings.abandon_wait = 5ms;
  config.attempt = [closer](const session::SessionInput&, const session::Sinks&, std::uint64_t) {
    return close_late(closer);
  };
  session::detail::set_config(config);
  struct Complete {
    LateCloser& closer;
    ~Complete() { closer.complete(); }  // also when the test gives up early
  } complete{*closer};

  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(eventually([&] { return closer->closing(); }));
  ASSERT_TRUE(api::stop_video_session().ok());
  ASSERT_TRUE(wait_for_end()) << "the close is abandoned";
  EXPECT_TRUE(eventually([] { return threads_named(session::kWorkerThreadName) == 0; }));
  EXPECT_EQ(session::parked_runtimes(), 0) << "the runtime is gone";
  EXPECT_TRUE(closer->frame_alive()) << "the close still holds the attempt";

  closer->complete();
  EXPECT_FALSE(closer->frame_alive()) << "the attempt goes where its close completed";
  EXPECT_FALSE(closer->resumed()) << "nothing of the attempt runs after the end";
}

TEST_F(VideoSessionTest, AnOlderSessionEndingInItsGraceLeavesTheNewerOneRunning) {
  client_.behaviour = Behaviour::UntilCancel;
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 1; }));
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 2; }));
  ASSERT_TRUE(eventually([] { return session::live_session_threads() == 1; }));
  EXPECT_EQ(state(), VideoSessionState::running);
  EXPECT_EQ(client_.live(), 1);
}

// The allocator's free memory goes back once no session is live: not as the
// session a host switch replaced ends beside the next one's stream (the
// release holds every arena while it walks it), but after the last one.
TEST_F(VideoSessionTest, FreeMemoryIsReleasedOnlyOnceNoSessionIsLive) {
  struct Releases {
    std::mutex mutex;
    std::vector<int> live;  // sessions live at each release, its own included
  };
  auto releases = std::make_shared<Releases>();  // may outlive the test body
  session::SessionConfig config;
  config.timings = fast_timings();
  config.timings.abandon_wait = 30s;  // the replaced session ends when the test says
  config.attempt = client_.runner();
  config.release_free_memory = [releases] {
    std::lock_guard lock(releases->mutex);
    releases->live.push_back(session::live_session_threads());
  };
  session::detail::set_config(config);
  const auto released = [releases] {
    std::lock_guard lock(releases->mutex);
    return releases->live;
  };
  struct OpenAtEnd {
    ScriptedClient& client;
    ~OpenAtEnd() { client.gate = true; }
  } open_at_end{client_};

  // A session that ends alone.
  client_.behaviour = Behaviour::UntilCancel;
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 1; }));
  ASSERT_TRUE(api::stop_video_session().ok());
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(released(), std::vector<int>{1});

  // A host switch: the replaced session ends once the next one runs.
  client_.behaviour = Behaviour::Gated;
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 2; }));
  client_.behaviour = Behaviour::UntilCancel;
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(eventually([&] { return client_.attempts() == 3; }));
  client_.gate = true;
  ASSERT_TRUE(eventually([] { return session::live_session_threads() == 1; }));
  EXPECT_EQ(released(), std::vector<int>{1}) << "released beside the next session";
  ASSERT_TRUE(api::stop_video_session().ok());
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(released(), (std::vector<int>{1, 1}));
}

// ---------------------------------------------------------------------------
// The media stack's preparation.


// The media stack's preparation hangs in the background (a plug-in scan
// that never ends). A connection's own set-up waits for it inside the
// stack, on a worker of the session's runtime; the scripted attempt waits
// the same way. A session started meanwhile waits for the preparation
// without holding its runtime: its own connect time-out fails it, once and
// for the session (another attempt would only wait for the same
// preparation again), and a stop ends it and its thread.
TEST_F(VideoSessionTest, AHungStackPreparationLeavesTheConnectTimeOutAndTheStopToTheSession) {
  HungStackPreparation preparation;
  ASSERT_TRUE(preparation.began());
  const auto& gate = preparation.gate();

  struct Case {
    const char* name;
    std::uint64_t connect_timeout_secs;
    bool stop;
    VideoSessionState expected;
    const char* log_line;
  };
  const Case cases[] = {
      {"its connect time-out fails the session", 1, false, VideoSessionState::failed,
       "video session failed without retrying: webrtc: the media stack's preparation did not end within 1 s"},
      {"a stop ends it", session::SessionTimings{}.lan_connect_timeout_secs, true, VideoSessionState::idle,
       "WebRTC media client stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::SessionConfig config;
    config.timings = fast_timings();
    config.timings.lan_attempts = 3;  // a local-network session retries
    config.timings.lan_connect_timeout_secs = c.connect_timeout_secs;
    config.attempt = [gate, scripted = client_.runner()](const session::SessionInput& input,
                                                         const session::Sinks& sinks,
                                                         std::uint64_t timeout) -> asio::awaitable<MediaResult> {
      gate->wait();  // as the stack's own set-up waits for the running preparation
      auto attempt = scripted(input, sinks, timeout);
      co_return co_await std::move(attempt);
    };
    session::detail::set_config(config);
    const auto waits = log_count("waiting for the media stack's preparation");
    const auto retries = log_count("retrying WebRTC media client");
    ASSERT_TRUE(start_lan().ok());
    // The session waits for the preparation: off its runtime (as the log
    // says), or inside the attempt's set-up.
    ASSERT_TRUE(eventually([&] {
      return log_count("waiting for the media stack's preparation") == waits + 1 || gate->waiting() > 1;
    }));
    if (c.stop) {
      ASSERT_TRUE(api::stop_video_session().ok());
    }
    ASSERT_TRUE(wait_for_end()) << "the session's thread is held by the preparation";
    EXPECT_TRUE(eventually([] { return threads_named(session::kSessionThreadName) == 0; }));
    EXPECT_EQ(threads_named(session::kWorkerThreadName), 0);
    EXPECT_EQ(state(), c.expected);
    EXPECT_EQ(log_count(c.log_line), 1u) << log_text();
    EXPECT_EQ(log_count("waiting for the media stack's preparation"), waits + 1) << "waited again";
    EXPECT_EQ(log_count("retrying WebRTC media client"), retries) << log_text();
    EXPECT_EQ(client_.attempts(), 0u) << "the connection began before the preparation ended";
    EXPECT_EQ(media::stack_preparations_running(), 1);
  }
}

// The preparation is on, but the device list could not start its thread.
// The session's connection would then prepare the stack on a worker of its
// runtime, beyond its connect time-out and its stop: instead the session
// begins the preparation on a thread of its own and waits for it, and when
// the system refuses that thread too, the session fails at once.
TEST_F(VideoSessionTest, ASessionBeginsThePreparationTheDeviceListCouldNotAndFailsWhenItCannotEither) {
  struct Case {
    const char* name;
    int refused_threads;  // the first ones asked for
    VideoSessionState expected;
    std::size_t attempts;
    const char* log_line;
  };
  const Case cases[] = {
      {"the session's thread starts", 1, VideoSessionState::ended, 1, "media stack prepared in the background in "},
      {"no thread starts", 1000, VideoSessionState::failed, 0,
       "video session failed without retrying: webrtc: the media stack's preparation could not begin: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Reset {
      ~Reset() {
        EXPECT_TRUE(eventually([] { return media::stack_preparations_running() == 0; }));
        media::detail::reset_stack_preparation();
      }
    } reset;
    auto refused = std::make_shared<std::atomic<int>>(c.refused_threads);
    media::detail::set_stack_preparation_thread_starter([refused](std::function<void()> body) -> std::thread {
      if (refused->fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category());
      return std::thread(std::move(body));
    });
    auto prepared = std::make_shared<std::atomic<int>>(0);
    media::detail::set_stack_preparer([prepared]() -> Result<void, std::string> {
      prepared->fetch_add(1);
      return {};
    });
    media::enable_stack_preparation();
    ASSERT_FALSE(media::begin_stack_preparation()) << "the device list's preparation began";

    session::SessionConfig config;
    config.timings = fast_timings();
    config.timings.lan_attempts = 3;
    auto prepared_first = std::make_shared<std::atomic<bool>>(false);
    config.attempt = [prepared, prepared_first, scripted = client_.runner()](
                         const session::SessionInput& input, const session::Sinks& sinks,
                         std::uint64_t timeout) -> asio::awaitable<MediaResult> {
      prepared_first->store(prepared->load() == 1);
      auto attempt = scripted(input, sinks, timeout);
      co_return co_await std::move(attempt);
    };
    session::detail::set_config(config);
    client_.behaviour = Behaviour::Succeed;
    const auto attempts = client_.attempts();
    const auto said = log_count(c.log_line);
    const auto retries = log_count("retrying WebRTC media client");
    ASSERT_TRUE(start_lan().ok());
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(state(), c.expected);
    EXPECT_EQ(client_.attempts() - attempts, c.attempts);
    if (c.attempts > 0) {
      EXPECT_TRUE(prepared_first->load()) << "the connection began before the preparation ended";
    }
    EXPECT_EQ(log_count(c.log_line), said + 1) << log_text();
    EXPECT_EQ(log_count("retrying WebRTC media client"), retries) << log_text();
  }
}

// ---------------------------------------------------------------------------
// Spawn faults.

TEST_F(VideoSessionTest, AThreadThatCannotBeSpawnedRollsTheStartBack) {
  session::SessionConfig config;
  config.timings = fast_timings();
  config.attempt = client_.runner();
  config.spawn = [](const char* name, std::function<void()> body) -> std::thread {
    if (std::string(name) == session::kSessionThreadName) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };
  session::detail::set_config(config);
  try {
    (void)start_lan();
    ADD_FAILURE() << "a refused thread is a fault of the call";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("failed to spawn thread: ", 0), 0u) << p.what();
  }
  EXPECT_EQ(state(), VideoSessionState::idle);
  EXPECT_EQ(session::live_session_threads(), 0);
}

TEST_F(VideoSessionTest, ARuntimeThatCannotBeBuiltWritesFailed) {
  session::SessionConfig config;
  config.timings = fast_timings();
  config.attempt = client_.runner();
  auto workers = std::make_shared<std::atomic<int>>(0);
  config.spawn = [workers](const char* name, std::function<void()> body) -> std::thread {
    if (std::string(name) == session::kWorkerThreadName && workers->fetch_add(1) == 2) {
      throw std::system_error(EAGAIN, std::generic_category());
    }
    return std::thread(std::move(body));
  };
  session::detail::set_config(config);
  ASSERT_TRUE(start_lan().ok());
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(state(), VideoSessionState::failed);
  EXPECT_EQ(client_.attempts(), 0u);
  EXPECT_EQ(threads_named(session::kWorkerThreadName), 0) << "the workers that started are joined";
}

// ---------------------------------------------------------------------------
// The real attempt: a refusing host, relayed failures before signaling.

TEST_F(VideoSessionTest, ARefusingHostIsTriedEveryAttemptThenFailed) {
  // A port that was just free on loopback: connections are refused.
  std::string addr;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  use_real();
  ASSERT_TRUE(start_lan(addr).ok());
  ASSERT_TRUE(eventually([] { return session::live_session_threads() == 0; }, 60000ms));
  EXPECT_EQ(state(), VideoSessionState::failed);
  EXPECT_EQ(log_count("video session attempt "), 120u);
  EXPECT_EQ(log_count("signaling connect failed: ws://" + addr), 120u);
  EXPECT_EQ(log_count("retrying WebRTC media client (attempt "), 119u);
  EXPECT_EQ(log_count("retrying WebRTC media client (attempt 120/120)"), 1u);
  EXPECT_EQ(log_count("video session gave up after 120 attempt(s)"), 1u);
}

TEST(VideoSessionRetryOverride, OnlyShortensTheLocalNetworkRetries) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint32_t, std::int64_t>> timings;  // attempts, delay in ms
  };
  const Case cases[] = {
      {"3,50", std::pair<std::uint32_t, std::int64_t>{3, 50}},
      {"1,0", std::pair<std::uint32_t, std::int64_t>{1, 0}},
      {"120,2000", std::pair<std::uint32_t, std::int64_t>{120, 2000}},
      {"121,10", std::nullopt},
      {"3,2001", std::nullopt},
      {"0,10", std::nullopt},
      {"3", std::nullopt},
      {"3,", std::nullopt},
      {",50", std::nullopt},
      {"3,50ms", std::nullopt},
      {"-1,50", std::nullopt},
      {" 3,50", std::nullopt},
      {"99999999999,1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto timings = session::retry_override(c.text);
    ASSERT_EQ(timings.has_value(), c.timings.has_value());
    if (!timings) continue;
    EXPECT_EQ(timings->lan_attempts, c.timings->first);
    EXPECT_EQ(timings->retry_delay.count(), c.timings->second);
    const session::SessionTimings product;
    EXPECT_EQ(timings->cancel_poll, product.cancel_poll) << "nothing else changes";
    EXPECT_EQ(timings->cancel_grace, product.cancel_grace);
    EXPECT_EQ(timings->lan_connect_timeout_secs, product.lan_connect_timeout_secs);
  }
}

TEST_F(VideoSessionTest, RelayedStartsThatCannotSignalEndFailed) {
  use_real();
  struct Case {
    const char* name;
    std::optional<std::string> peer;
    bool signed_in;
    const char* text;
  };
  const Case cases[] = {
      {"no peer", std::nullopt, true, "media signaling: missing peer_device_id for cloud signaling"},
      {"signed out", std::string(kPeer), false, "media signaling: not logged in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->token = c.signed_in ? Result<std::string, IdentityError>(std::string("tok"))
                              : Result<std::string, IdentityError>(Err(IdentityError::not_logged_in()));
    ASSERT_TRUE(start_relayed(c.peer).ok());
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(state(), VideoSessionState::failed);
    EXPECT_EQ(log_count(std::string("video session attempt 1 failed: ") + c.text), 1u) << log_text();
  }
}

// ---------------------------------------------------------------------------
// The relayed configuration and the relay list.

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run_on_runtime(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, optional_of(std::move(task)), asio::use_future);
  io.run();
  return *future.get();
}

bool relay_installed() {
  for (const auto& server : network::rtc_configuration().ice_servers) {
    if (!server.username.empty()) return true;
  }
  return false;
}

TEST_F(VideoSessionTest, CloudConfigCarriesTheAccountAndATokenProvider) {
  fake_->token = std::string("token-1");
  auto config = run_on_runtime(session::build_cloud_config(std::string("http://ignored.test"), std::string(kPeer)));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->coordinator_base_url, "http://coordinator.test") << "the first base serves the process";
  EXPECT_EQ(config->access_token, "token-1");
  EXPECT_EQ(config->local_device_id, Uuid::parse(kSelf).value());
  EXPECT_EQ(config->peer_device_id, Uuid::parse(kPeer).value());
  ASSERT_TRUE(config->token_provider.has_value());
  fake_->token = std::string("token-2");
  auto fresh = run_on_runtime((*config->token_provider)());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, "token-2");
  fake_->token = Err(IdentityError::not_logged_in());
  auto none = run_on_runtime((*config->token_provider)());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "not logged in");
}

TEST_F(VideoSessionTest, CloudConfigFailsBeforeSignaling) {
  struct Case {
    const char* name;
    std::optional<std::string> peer;
    std::function<void(FakeIdentitySession&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"no peer", std::nullopt, [](FakeIdentitySession&) {}, "missing peer_device_id for cloud signaling"},
      {"signed out", std::string(kPeer), [](FakeIdentitySession& f) { f.token = Err(IdentityError::not_logged_in()); },
       "not logged in"},
      {"never registered", std::string(kPeer),
       [](FakeIdentitySession& f) { f.device_id = std::optional<Uuid>{}; }, "local device not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->token = std::string("tok");
    fake_->device_id = std::optional<Uuid>(Uuid::parse(kSelf).value());
    c.script(*fake_);
    auto config = run_on_runtime(session::build_cloud_config(std::nullopt, c.peer));
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), c.error);
  }
  auto malformed = run_on_runtime(session::build_cloud_config(std::nullopt, std::string("not-a-uuid")));
  EXPECT_FALSE(malformed.ok());
}

TEST_F(VideoSessionTest, RelayCredentialsBecomeTheRelayListOrNone) {
  fake_->token = std::string("tok");
  // Credentials: one relay server.
  fake_->turn = std::optional<idlib::TurnCredentials>(
      idlib::TurnCredentials{{"turn:127.0.0.1:3478?transport=udp"}, "user", "secret", 600, std::nullopt});
  ASSERT_TRUE(run_on_runtime(session::build_cloud_config(std::nullopt, std::string(kPeer))).ok());
  EXPECT_TRUE(relay_installed());

  // 404: none, and nothing logged about relays.
  fake_->turn = std::optional<idlib::TurnCredentials>{};
  ASSERT_TRUE(run_on_runtime(session::build_cloud_config(std::nullopt, std::string(kPeer))).ok());
  EXPECT_FALSE(relay_installed());
  EXPECT_EQ(log_count("TURN credentials unavailable"), 0u);

  // Another failure: a warning, none, and the config still builds.
  network::set_turn_servers({network::TurnServer{{"turn:x"}, "u", "c"}});
  fake_->turn = Err(IdentityError::api(500, "boom"));
  ASSERT_TRUE(run_on_runtime(session::build_cloud_config(std::nullopt, std::string(kPeer))).ok());
  EXPECT_FALSE(relay_installed());
  EXPECT_EQ(log_count("TURN credentials unavailable: "), 1u);
  EXPECT_EQ(log_count("secret"), 0u);
}

// ---------------------------------------------------------------------------
// Getters.

TEST_F(VideoSessionTest, GettersReadTheProcessState) {
  network::link_stats::reset();
  const auto link = api::video_link();
  EXPECT_FALSE(link.route.has_value());
  EXPECT_FALSE(link.rtt_ms.has_value());
  EXPECT_EQ(link.lost_packets, 0u);
  EXPECT_EQ(link.keyframe_requests, 0u);

  network::link_stats::set_route(network::LinkRoute::Relay);
  network::link_stats::record_rtt_us(12'500);
  EXPECT_EQ(api::video_link().route, boundary::VideoRoute::relay);
  ASSERT_TRUE(api::video_link().rtt_ms.has_value());
  network::link_stats::reset();

  video_state().set_frame_size(1280, 720);
  ASSERT_TRUE(api::video_frame_size().has_value());
  EXPECT_EQ(api::video_frame_size()->width, 1280u);
  EXPECT_EQ(api::video_frame_size()->height, 720u);
  const auto received = api::video_frames_received();
  ASSERT_TRUE(api::stop_video_session().ok());
  EXPECT_FALSE(api::video_frame_size().has_value()) << "a stop forgets the picture size";
  EXPECT_EQ(api::video_frames_received(), received) << "counters outlive sessions";

  (void)network::take_viewer_keyframe_request();
  video_state().reset_decoder.store(false);
  api::video_recover();
  EXPECT_TRUE(video_state().reset_decoder.exchange(false));
  EXPECT_TRUE(network::take_viewer_keyframe_request());
}

// ---------------------------------------------------------------------------
// Starts and stops from many threads at once.

TEST_F(VideoSessionTest, RandomStartsAndStopsKeepOneLiveSessionAndTheLastWordsState) {
  client_.behaviour = Behaviour::UntilCancel;
  std::atomic<bool> done{false};
  std::atomic<int> worst{0};
  std::thread checker([&] {
    while (!done.load()) {
      const int live = client_.live();
      if (live > worst.load()) worst.store(live);
      std::this_thread::sleep_for(50us);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < 250; ++i) {
        if (rng() % 2 == 0) {
          EXPECT_TRUE(start_lan().ok());
        } else {
          EXPECT_TRUE(api::stop_video_session().ok());
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  const auto final_state = state();
  ASSERT_TRUE(final_state == VideoSessionState::running || final_state == VideoSessionState::idle);
  if (final_state == VideoSessionState::running) {
    EXPECT_TRUE(eventually([&] { return client_.live() == 1; }, 5000ms)) << "running has its session";
  } else {
    EXPECT_TRUE(eventually([&] { return client_.live() == 0; }, 5000ms)) << "idle has none";
  }
  EXPECT_TRUE(eventually([] { return session::live_session_threads() <= 1; }, 5000ms));
  done.store(true);
  checker.join();
  EXPECT_LE(worst.load(), 1) << "never two sessions with their flags down";
  EXPECT_EQ(state(), final_state);
}

}  // namespace
}  // namespace lumaphore::engine::testing
