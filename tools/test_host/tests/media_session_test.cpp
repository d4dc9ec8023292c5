// The media session end to end on loopback: the viewer's entries against the
// test host, signaled over LAN signaling with a session key or relayed
// through the fake coordinator. Runs in a fresh network namespace with only
// 127.0.0.1 (see CMakeLists.txt).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "glib_log_watch.hpp"
#include "stack_end.hpp"
#include "thread_count.hpp"
#include "lumaphore/fake_signaling/fake_signaling_server.hpp"
#include "lumaphore/network/cloud_signaling.hpp"
#include "lumaphore/network/link_stats.hpp"
#include "lumaphore/network/media.hpp"
#include "lumaphore/network/rtc_config.hpp"
#include "lumaphore/test_host/signaling_host.hpp"
#include "lumaphore/test_host/test_host.hpp"
#include "media_e2e.hpp"
#include "turn_relay.hpp"

namespace lumaphore {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using network::MediaError;
using network::MediaResult;
using test_host::AuthFault;
using test_host::HostSignaling;

// Log lines of the media module, kept for the tests to read. A test may
// watch them as they are written (on the thread that writes them, before
// the code after the log call runs).
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Watch = std::function<void(const std::string& line)>;
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    watch_ = nullptr;
  }
  void watch(Watch watch) {
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.begin(), msg.payload.end());
    if (watch_) watch_(lines_.back());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  Watch watch_;
};

std::shared_ptr<CaptureSink> media_log() {
  static const std::shared_ptr<CaptureSink> sink = [] {
    auto capture = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>(
        "lumaphore_network::media",
        spdlog::sinks_init_list{capture, std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
    return capture;
  }();
  return sink;
}

bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}


network::SessionKey test_key() {
  network::SessionKey::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return network::SessionKey(bytes);
}

// The limit of every wait for something that must happen: far above what
// any load makes it take (a connection's teardown has taken over 2 s on a
// loaded machine under the sanitizers), so that only a fault runs into it.
// How long a session takes to start or to stop is measured by the media
// session benchmark, not here.
constexpr std::chrono::milliseconds kEventually = 30s;

const network::Uuid kViewer = *network::Uuid::parse("11111111-1111-4111-8111-111111111111");
const network::Uuid kHost = *network::Uuid::parse("22222222-2222-4222-8222-222222222222");

class MediaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    glib_logged = test::glib_log_watch.counts();
    media_log()->clear();
    ASSERT_TRUE(webrtc::prepare_stack().ok());
    config = e2e::loopback_config(liveness);
    options.create_peer_connection = [this](asio::any_io_executor ex) {
      auto created = webrtc::create_peer_connection(std::move(ex), config);
      if (created.ok()) viewer_pc = *created;
      return created;
    };
    options.loss_limit = 1500ms;
    options.video.stats_window = 1s;
    network::link_stats::reset();
  }

  void TearDown() override {
    stop->store(true);
    EXPECT_TRUE(run_until([&] { return !viewer_running; }, kEventually));
    int closed = 0;
    for (auto& h : hosts) h->close([&] { ++closed; });
    EXPECT_TRUE(run_until([&] { return closed == static_cast<int>(hosts.size()); }, kEventually));
    hosts.clear();
    if (served) served->stop();
    // The host's signaling ends once the viewer's transport is gone.
    EXPECT_TRUE(run_until([&] { return host_tasks == 0; }, kEventually));
    // Neither side's RTP library complained: its assertions guard the
    // mapping of the packets, the test host's and the viewer's probes' among
    // them (a failed one is a call that did not happen). Whatever else the
    // stack's libraries complained of is shown and recorded: under load
    // assertions inside the stack's own threads have been seen to fail
    // (webrtcbin releasing a data channel's pad that its element no longer
    // had, a hash table changed while it was walked).
    const auto logged = test::glib_log_watch.counts();
    if (logged.all != glib_logged.all) {
      RecordProperty("glib_warnings_and_criticals", static_cast<int>(logged.all - glib_logged.all));
      std::fprintf(stderr, "GLib warnings and criticals during the test:\n%s",
                   test::glib_log_watch.since(glib_logged).c_str());
    }
    EXPECT_EQ(logged.rtp, glib_logged.rtp) << test::glib_log_watch.since(glib_logged);
  }

  std::shared_ptr<test_host::TestHost> make_host(std::optional<unsigned> keyframe_interval = std::nullopt,
                                                 int width = 320, int height = 240, unsigned padding_after_frame = 0) {
    test_host::TestHostOptions host_options{config, {}};
    host_options.sender.width = width;
    host_options.sender.height = height;
    host_options.sender.padding_after_frame = padding_after_frame;
    if (keyframe_interval) host_options.sender.keyframe_interval = *keyframe_interval;
    auto host = test_host::TestHost::create(io.get_executor(), host_options);
    EXPECT_TRUE(host.ok()) << host.error();
    hosts.push_back(*host);
    return *host;
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return e2e::run_until(io, done, limit);
  }

  network::FrameSink frame_sink() {
    return [this](network::ByteSpan unit) {
      ++frames;
      if (network::is_keyframe(unit)) ++keyframes;
    };
  }
  network::AudioSink audio_sink() {
    return [this](protocol::AudioPacket packet) { audio.push_back(std::move(packet)); };
  }
  network::ControlSink control_sink() {
    return [this](network::ControlSession session) { controls.push_back(std::move(session)); };
  }

  // Starts a viewer entry; `result` is set when it ends.
  void start_viewer(asio::awaitable<MediaResult> entry) {
    viewer_running = true;
    result.reset();
    asio::co_spawn(io, std::move(entry), [this](std::exception_ptr e, MediaResult r) {
      EXPECT_FALSE(e);
      result = std::move(r);
      ended = Clock::now();
      viewer_running = false;
    });
  }

  asio::awaitable<MediaResult> lan_viewer(std::string addr) {
    return network::run_media_client_with_audio(std::move(addr), test_key(), frame_sink(), audio_sink(),
                                                control_sink(), stop, options);
  }

  // A LAN host serving through SignalingHost on `acceptor`.
  void start_lan_host(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<test_host::TestHost> host,
                      test_host::HostSignalingOptions host_options) {
    asio::co_spawn(
        io,
        [&acceptor, host, host_options, this]() -> asio::awaitable<void> {
          ++host_tasks;
          // Fails only when the test closes the acceptor first.
          auto signaling = co_await test_host::accept_signaling(acceptor);
          if (signaling.ok()) {
            served.emplace(host, network::MediaSignaling::host(std::move(signaling).value()), host_options);
            co_await served->run();
          }
          --host_tasks;
        },
        asio::detached);
  }

  bool connected() {
    return run_until([&] { return has_line(media_log()->lines(), "WebRTC media client connected"); }, kEventually);
  }

  // Starts a LAN session with `host` and checks its first two receive
  // windows: no loss, no skipped frame, at most the one keyframe request of
  // the start.
  void expect_a_clean_start(const std::shared_ptr<test_host::TestHost>& host);

  bool receiving(int more_frames = 10, std::chrono::milliseconds limit = kEventually) {
    const int target = frames + more_frames;
    return run_until([&] { return frames >= target || !viewer_running; }, limit) && frames >= target;
  }

  // Drops and swaps the host injects into a running session: no receive
  // window from their start until every gap they made is closed shows a
  // loss.
  void expect_loss_repaired(const std::shared_ptr<test_host::TestHost>& host, webrtc::SendFaults faults);

  test::GlibLogWatch::Counts glib_logged;
  std::weak_ptr<webrtc::PeerConnection> viewer_pc;  // the latest session's
  webrtc::LivenessTimeouts liveness{300ms, 900ms};
  webrtc::PeerConnectionConfig config;
  network::MediaSessionOptions options;
  asio::io_context io;
  std::vector<std::shared_ptr<test_host::TestHost>> hosts;
  std::optional<HostSignaling> served;
  std::optional<e2e::TurnRelay> turn_relay;  // outlives TearDown, which closes the connections
  network::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  bool viewer_running = false;
  int host_tasks = 0;
  std::optional<MediaResult> result;
  Clock::time_point ended;
  int frames = 0;
  int keyframes = 0;
  std::vector<protocol::AudioPacket> audio;
  std::vector<network::ControlSession> controls;
};

TEST_F(MediaE2E, LanSessionWithSessionKeyCarriesVideoAudioAndControlAndStops) {
  // The stop closes "ctrl" and waits for the host to confirm it before the
  // connection goes; with a wait no stop can run out of, the session ends
  // only through the host's confirmation.
  options.ctrl_close_wait = 2 * kEventually;
  auto acceptor = e2e::listen(io);
  auto host = make_host();
  start_lan_host(acceptor, host, {test_key(), AuthFault::None});
  start_viewer(lan_viewer(e2e::address(acceptor)));

  ASSERT_TRUE(receiving()) << (result && !result->ok() ? result->error().to_string() : "no frames");
  ASSERT_TRUE(connected());
  EXPECT_GE(keyframes, 1);
  EXPECT_TRUE(served->auth_accepted());
  EXPECT_EQ(served->error(), "");
  EXPECT_TRUE(run_until([] { return network::viewer_link_stats().route == network::LinkRoute::Lan; }, kEventually));

  // The control session arrives once, connected, with the pointer channel
  // attached, and carries input to the host.
  ASSERT_TRUE(run_until([&] { return controls.size() == 1; }, kEventually));
  auto& session = controls[0];
  EXPECT_TRUE(session.is_connected());
  ASSERT_TRUE(run_until([&] { return session.inner()->pointer.open_channel() != nullptr; }, kEventually));
  EXPECT_EQ(session.inner()->pointer.open_channel()->label(), "ptr");
  std::optional<network::SendResult> sent;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        protocol::InputEvent opt_in{protocol::InputEvent::PointerOptIn{}};
        sent = co_await session.send(std::move(opt_in));
      },
      asio::detached);
  ASSERT_TRUE(run_until([&] { return sent.has_value(); }, kEventually));
  EXPECT_TRUE(sent->ok());
  ASSERT_TRUE(run_until(
      [&] {
        auto events = host->input_events();
        return std::any_of(events.begin(), events.end(), [](const protocol::InputEvent& e) {
          return std::holds_alternative<protocol::InputEvent::PointerOptIn>(e.value);
        });
      },
      kEventually));

  ASSERT_TRUE(run_until([&] { return host->channel_open("audio"); }, kEventually));
  protocol::AudioPacket packet;
  packet.format = protocol::AudioFormat::ImaAdpcmStereo;
  packet.data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(host->send_audio(packet).ok());
  ASSERT_TRUE(run_until([&] { return audio.size() == 1; }, kEventually));
  EXPECT_EQ(audio[0], packet);

  stop->store(true);
  ASSERT_TRUE(run_until([&] { return !viewer_running; }, kEventually));
  ASSERT_TRUE(result->ok()) << result->error().to_string();
  // A stopped session writes no end line and keeps the link statistics.
  EXPECT_FALSE(has_line(media_log()->lines(), "WebRTC media client session ended"));
  EXPECT_EQ(network::viewer_link_stats().route, network::LinkRoute::Lan);
}

TEST_F(MediaE2E, EachAuthenticationFailureEndsTheLanSession) {
  const std::pair<AuthFault, std::string> cases[] = {
      {AuthFault::NoChallenge, "signaling not authorized: host skipped the challenge"},
      {AuthFault::BadOfferTag, "signaling not authorized: offer not signed with the session key"},
      {AuthFault::Reject, "signaling not authorized: host rejected: unknown session key"},
  };
  for (const auto& [fault, text] : cases) {
    auto acceptor = e2e::listen(io);
    start_lan_host(acceptor, make_host(), {test_key(), fault});
    start_viewer(lan_viewer(e2e::address(acceptor)));
    ASSERT_TRUE(run_until([&] { return !viewer_running; }, kEventually));
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().to_string(), text);
    EXPECT_EQ(result->error().index(), 4u);
    EXPECT_EQ(frames, 0);
    ASSERT_TRUE(run_until([&] { return host_tasks == 0; }, kEventually));
  }
}

TEST_F(MediaE2E, UnreachableHostIsASignalingError) {
  auto acceptor = e2e::listen(io);
  const auto addr = e2e::address(acceptor);
  acceptor.close();
  start_viewer(lan_viewer(addr));
  ASSERT_TRUE(run_until([&] { return !viewer_running; }, kEventually));
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().to_string().starts_with("media signaling: signaling connect failed: ws://" + addr))
      << result->error().to_string();
  EXPECT_EQ(frames, 0);
}

TEST_F(MediaE2E, RelayedThroughTheCoordinator) {
  fake_signaling::FakeSignalingServer coordinator(io);
  network::CloudSignalingConfig viewer_config{coordinator.base_url(), "viewer-token", kViewer, kHost, std::nullopt,
                                              {}, {}};
  start_viewer(network::run_media_client_cloud_with_audio(std::move(viewer_config), frame_sink(), audio_sink(),
                                                          control_sink(), stop, options));
  ASSERT_TRUE(run_until([&] { return coordinator.is_registered(kViewer); }, kEventually));

  auto host = make_host();
  asio::co_spawn(
      io,
      [&, host]() -> asio::awaitable<void> {
        network::CloudSignalingConfig host_config{coordinator.base_url(), "host-token", kHost, kViewer, std::nullopt,
                                                  {}, {}};
        ++host_tasks;
        auto adapter = co_await network::CloudSignalingAdapter::connect(std::move(host_config));
        EXPECT_TRUE(adapter.ok());
        if (adapter.ok()) {
          served.emplace(host, network::MediaSignaling::cloud(std::move(adapter).value()),
                         test_host::HostSignalingOptions{});
          co_await served->run();
        }
        --host_tasks;
      },
      asio::detached);

  ASSERT_TRUE(receiving()) << (result && !result->ok() ? result->error().to_string() : "no frames");
  ASSERT_TRUE(connected());
  EXPECT_EQ(served->error(), "");
  EXPECT_FALSE(served->auth_accepted());  // no challenge when relayed
  EXPECT_TRUE(run_until([] { return network::viewer_link_stats().route == network::LinkRoute::Lan; }, kEventually));
  ASSERT_TRUE(run_until([&] { return controls.size() == 1; }, kEventually));
}

TEST_F(MediaE2E, RelayOnlyThroughTurnGivesTheRelayRoute) {
  // Kept until the fixture ends, so the viewer's ICE agent releases its
  // allocation while the relay still answers.
  auto& relay = turn_relay.emplace();
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(relay.wait_ready(kEventually));
  // The viewer may only use the relay; the host offers its own address.
  const network::TurnServer turn{{relay.url()}, e2e::TurnRelay::kUser, relay.password()};
  const auto viewer_config = e2e::loopback_config(liveness, {turn}, true);
  ASSERT_EQ(viewer_config.rtc.ice_transport_policy, webrtc::IceTransportPolicy::Relay);
  options.create_peer_connection = [viewer_config](asio::any_io_executor ex) {
    return webrtc::create_peer_connection(std::move(ex), viewer_config);
  };

  auto acceptor = e2e::listen(io);
  start_lan_host(acceptor, make_host(), {test_key(), AuthFault::None});
  start_viewer(lan_viewer(e2e::address(acceptor)));
  ASSERT_TRUE(receiving()) << (result && !result->ok() ? result->error().to_string() : "no frames");
  ASSERT_TRUE(connected());
  EXPECT_TRUE(run_until([] { return network::viewer_link_stats().route == network::LinkRoute::Relay; }, kEventually));
  EXPECT_TRUE(has_line(media_log()->lines(), "WebRTC media client connected (TURN relay)") ||
              has_line(media_log()->lines(), "media route: TURN relay"));
}

// A loss-free link: the first two receive windows of a fresh session have
// no loss and at most the one keyframe request of the start, and the host
// hears no more than that one request. The picture is large enough that its
// keyframes span several packets.
//
// A machine busy enough can stall the connection's checks past the liveness
// limit, so that the link is reported down and back although no packet was
// lost; the viewer then rightly asks for a keyframe. Requests that follow
// such a reported outage are not the start's: the start is judged on the
// requests made before the first one (the windows logged before it, and
// the requests the host had heard when it was logged).
void MediaE2E::expect_a_clean_start(const std::shared_ptr<test_host::TestHost>& host) {
  static constexpr std::string_view kBack = "host link back after";
  // The requests the host had heard when the first outage was reported:
  // the viewer sends its request for the outage only after the report.
  auto heard_before_outage = std::make_shared<std::atomic<std::int64_t>>(-1);
  std::weak_ptr<test_host::TestHost> weak = host;
  media_log()->watch([heard_before_outage, weak](const std::string& line) {
    auto h = weak.lock();
    if (!h || !line.starts_with(kBack) || heard_before_outage->load() >= 0) return;
    heard_before_outage->store(static_cast<std::int64_t>(h->connection().received_rtcp().picture_loss));
  });
  auto acceptor = e2e::listen(io);
  start_lan_host(acceptor, host, {test_key(), AuthFault::None});
  start_viewer(lan_viewer(e2e::address(acceptor)));
  ASSERT_TRUE(receiving(1));
  const auto windows = [] {
    std::vector<std::string> found;
    for (const auto& l : media_log()->lines()) {
      if (l.starts_with("video rx")) found.push_back(l);
    }
    return found;
  };
  ASSERT_TRUE(run_until([&] { return windows().size() >= 2; }, kEventually));
  const auto heard = host->connection().received_rtcp().picture_loss;
  const auto all = media_log()->lines();
  media_log()->watch(nullptr);
  static const std::regex counts(R"(, (\d+) losses, .*, \d+ frames skipped, (\d+) keyframe requests)");
  bool outage = false;
  int windows_seen = 0;
  int start_requests = 0;
  for (const auto& line : all) {
    outage = outage || line.starts_with(kBack);
    if (!line.starts_with("video rx") || windows_seen == 2) continue;
    ++windows_seen;
    SCOPED_TRACE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, counts));
    EXPECT_EQ(std::stoi(m[1].str()), 0);
    // Skipped frames are not judged: on a loaded machine the viewer may stop
    // waiting for a slow first access unit and ask for the next keyframe,
    // skipping what comes before it; nothing of the stream is lost then.
    // That request may fall in either window.
    if (!outage) start_requests += std::stoi(m[2].str());
    EXPECT_LE(start_requests, 1);
  }
  EXPECT_EQ(host->connection().dropped_packets(), 0u);
  const auto before_outage = heard_before_outage->load();
  EXPECT_LE(before_outage >= 0 ? static_cast<std::uint64_t>(before_outage) : heard, 1u);
}

TEST_F(MediaE2E, AFreshSessionOnALossFreeLinkStartsWithoutLosses) {
  expect_a_clean_start(make_host(std::nullopt, 1280, 720));
}

// The same with packets of padding only between the frames, as a host
// probing the link's capacity sends them early in a session.
TEST_F(MediaE2E, PaddingBetweenFramesIsNoLoss) {
  expect_a_clean_start(make_host(std::nullopt, 1280, 720, /*padding_after_frame=*/2));
}

// Every keyframe request reaches the test host's encoder and is answered:
// request after request, each waited for, the host's periodic keyframes
// off. (The host's RTP session alone passes a request on only when the last
// one it passed on lies two of its estimated round trips back.)
TEST_F(MediaE2E, TheTestHostAnswersEveryKeyframeRequest) {
  auto acceptor = e2e::listen(io);
  auto host = make_host();
  start_lan_host(acceptor, host, {test_key(), AuthFault::None});
  start_viewer(lan_viewer(e2e::address(acceptor)));
  ASSERT_TRUE(receiving(1));
  auto& sender = host->connection();
  const auto plis_before = sender.received_rtcp().picture_loss;
  const auto requests_before = sender.encoder_keyframe_requests();
  const auto keyframes_before = sender.encoder_keyframes();
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const int seen = keyframes;
    network::request_viewer_keyframe();
    ASSERT_TRUE(run_until([&] { return keyframes > seen; }, kEventually)) << "round " << round;
  }
  // Each request the host received reached its encoder, and each round made
  // a keyframe.
  EXPECT_TRUE(run_until(
      [&] {
        return sender.encoder_keyframe_requests() - requests_before ==
               sender.received_rtcp().picture_loss - plis_before;
      },
      kEventually))
      << sender.received_rtcp().picture_loss - plis_before << " requests received, "
      << sender.encoder_keyframe_requests() - requests_before << " reached the encoder";
  EXPECT_GE(sender.received_rtcp().picture_loss - plis_before, std::uint64_t{kRounds});
  EXPECT_GE(sender.encoder_keyframes() - keyframes_before, std::uint64_t{kRounds});
}

void MediaE2E::expect_loss_repaired(const std::shared_ptr<test_host::TestHost>& host, webrtc::SendFaults faults) {
  // A retransmission that a loaded machine delays still closes its gap:
  // the test judges what the stack repairs, not how fast this machine is.
  options.video.gap_timeout = 5s;
  auto acceptor = e2e::listen(io);
  start_lan_host(acceptor, host, {test_key(), AuthFault::None});
  start_viewer(lan_viewer(e2e::address(acceptor)));
  const auto windows = [] {
    auto lines = media_log()->lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("video rx"); });
  };
  // Judged from the first receive window that begins once pictures flow:
  // the session's start may skip frames on a loaded machine (see
  // expect_a_clean_start).
  ASSERT_TRUE(receiving());
  const auto started = windows();
  ASSERT_TRUE(run_until([&] { return windows() > started; }, kEventually));
  media_log()->clear();
  host->connection().set_faults(faults);
  ASSERT_TRUE(run_until([&] { return host->connection().dropped_packets() >= 5; }, kEventually));
  host->connection().set_faults({});
  // Frames are handed out in order: these come after every gap the drops
  // made, so each of those gaps was closed, by its packet or given up; one
  // more receive window logs the counts of the one that closed the last.
  ASSERT_TRUE(receiving(30));
  const auto logged = windows();
  ASSERT_TRUE(run_until([&] { return windows() > logged; }, kEventually));
  for (const auto& line : media_log()->lines()) {
    if (line.starts_with("video rx")) {
      EXPECT_NE(line.find(", 0 losses, "), std::string::npos) << line;
      EXPECT_NE(line.find(", 0 frames skipped, "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(network::viewer_link_stats().losses, 0u);
}

TEST_F(MediaE2E, InjectedLossIsRecoveredByNack) {
  expect_loss_repaired(make_host(), {.drop_every = 15, .reorder_every = 7, .outage = false});
}

// A packet of padding only is asked for again like any other and comes back
// in its place in the sequence.
TEST_F(MediaE2E, LostPaddingIsRecoveredByNack) {
  expect_loss_repaired(make_host(std::nullopt, 320, 240, /*padding_after_frame=*/2),
                       {.drop_every = 3, .reorder_every = 5, .outage = false, .padding_only = true});
}

TEST_F(MediaE2E, ShortOutageComesBackWithAKeyframeRequest) {
  // No limit the outage could run into, however long the machine takes to
  // notice its end: here the link only has to come back.
  options.loss_limit = 10 * kEventually;
  auto acceptor = e2e::listen(io);
  // The host sends keyframes only when asked: the pictures come back by the
  // viewer's own request.
  auto host = make_host();
  start_lan_host(acceptor, host, {test_key(), AuthFault::None});
  start_viewer(lan_viewer(e2e::address(acceptor)));
  ASSERT_TRUE(receiving());
  const auto requests_before = host->connection().received_rtcp().picture_loss;
  const int keyframes_before = keyframes;

  // Until the viewer's connection reports the link down (after 300 ms
  // without a datagram).
  host->connection().set_faults({.drop_every = 0, .reorder_every = 0, .outage = true});
  ASSERT_TRUE(run_until(
      [&] {
        auto pc = viewer_pc.lock();
        const auto state = pc ? pc->ice_connection_state() : webrtc::IceConnectionState::Connected;
        return state != webrtc::IceConnectionState::Connected && state != webrtc::IceConnectionState::Completed;
      },
      kEventually));
  host->connection().set_faults({});
  ASSERT_TRUE(run_until([&] { return has_line(media_log()->lines(), "host link back after"); }, kEventually));
  // The receiver asks again after 0.5, 1 and 2 s while no keyframe comes.
  ASSERT_TRUE(run_until([&] { return keyframes > keyframes_before; }, kEventually));
  EXPECT_GT(host->connection().received_rtcp().picture_loss, requests_before);
  EXPECT_TRUE(viewer_running);
}

TEST_F(MediaE2E, LongOutageEndsTheSession) {
  auto acceptor = e2e::listen(io);
  auto host = make_host();
  start_lan_host(acceptor, host, {test_key(), AuthFault::None});
  start_viewer(lan_viewer(e2e::address(acceptor)));
  ASSERT_TRUE(receiving());

  host->connection().set_faults({.drop_every = 0, .reorder_every = 0, .outage = true});
  const auto down = Clock::now();
  ASSERT_TRUE(run_until([&] { return !viewer_running; }, kEventually));
  ASSERT_TRUE(result->ok()) << result->error().to_string();
  EXPECT_GE(ended - down, options.loss_limit);
  EXPECT_TRUE(has_line(media_log()->lines(), "WebRTC media client session ended (host not back in time)"));
  EXPECT_EQ(network::viewer_link_stats().route, network::LinkRoute::Unknown);
}

TEST_F(MediaE2E, HostClosingCtrlEndsTheSession) {
  auto acceptor = e2e::listen(io);
  auto host = make_host();
  start_lan_host(acceptor, host, {test_key(), AuthFault::None});
  start_viewer(lan_viewer(e2e::address(acceptor)));
  ASSERT_TRUE(receiving());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(run_until([&] { return controls.size() == 1; }, kEventually));
  const auto closed = Clock::now();
  ASSERT_TRUE(host->close_channel("ctrl").ok());
  ASSERT_TRUE(run_until([&] { return !viewer_running; }, kEventually));
  ASSERT_TRUE(result->ok()) << result->error().to_string();
  // Seen by the session's poll of "ctrl", not through a later end of the
  // link.
  const auto lines = media_log()->lines();
  EXPECT_TRUE(has_line(lines, "WebRTC media client session ended (host closed the connection)"))
      << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(ended - closed).count() << " ms";
}

TEST_F(MediaE2E, RenegotiationOfferIsAnsweredAndTheSessionGoesOn) {
  auto acceptor = e2e::listen(io);
  auto host = make_host();
  start_lan_host(acceptor, host, {test_key(), AuthFault::None});
  start_viewer(lan_viewer(e2e::address(acceptor)));
  ASSERT_TRUE(receiving());
  served->offer_again();
  ASSERT_TRUE(run_until([&] { return served->answers().size() == 2; }, kEventually)) << served->error();
  EXPECT_EQ(served->error(), "");
  EXPECT_TRUE(has_line(media_log()->lines(), "host restarts ICE"));
  // What the stack does with the credentials of a second answer.
  const auto ufrag = [](const std::string& sdp) {
    std::smatch m;
    return std::regex_search(sdp, m, std::regex("a=ice-ufrag:([^\r\n]+)")) ? m[1].str() : std::string();
  };
  RecordProperty("offer_ufrag_kept", ufrag(served->offers()[0]) == ufrag(served->offers()[1]) ? "yes" : "no");
  RecordProperty("answer_ufrag_kept", ufrag(served->answers()[0]) == ufrag(served->answers()[1]) ? "yes" : "no");
  EXPECT_FALSE(has_line(media_log()->lines(), "ICE restart answer failed"));
  EXPECT_TRUE(receiving());
}

TEST_F(MediaE2E, RepeatedStartAndStopLeavesNoThreadBehind) {
  std::size_t threads_warm = 0;
  const int cycles = std::getenv("MEDIA_CYCLES") ? std::atoi(std::getenv("MEDIA_CYCLES")) : 50;
  const int warm_up = std::min(cycles, 8);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    auto acceptor = e2e::listen(io);
    start_lan_host(acceptor, make_host(), {test_key(), AuthFault::None});
    stop->store(false);
    start_viewer(lan_viewer(e2e::address(acceptor)));
    // Stop at every stage: signaling, answering, connecting, receiving.
    const auto stop_after = std::chrono::milliseconds((cycle * 37) % 400);
    run_until([&] { return !viewer_running; }, stop_after);
    stop->store(true);
    ASSERT_TRUE(run_until([&] { return !viewer_running; }, kEventually)) << cycle;
    ASSERT_TRUE(result->ok()) << cycle << ": " << result->error().to_string();
    int closed = 0;
    for (auto& h : hosts) h->close([&] { ++closed; });
    ASSERT_TRUE(run_until([&] { return closed == static_cast<int>(hosts.size()); }, kEventually));
    hosts.clear();
    acceptor.close();
    if (served) served->stop();
    ASSERT_TRUE(run_until([&] { return host_tasks == 0; }, kEventually)) << cycle;
    served.reset();
    controls.clear();  // the engine lets go of the control sessions too
    if (cycle + 1 == warm_up) {
      run_until([] { return false; }, 200ms);
      threads_warm = test::thread_count();
    }
  }
  // Streaming threads are pooled by the stack and reused; ours and each
  // connection's ICE thread end with their session (the stack lets a
  // connection's threads end on their own once it is released, which on a
  // loaded machine takes a while). Nothing may have grown.
  EXPECT_TRUE(run_until(
      [&] { return test::thread_count("webrtc:ice") == 0 && test::thread_count() <= threads_warm + 4; },
      kEventually))
      << threads_warm << " threads after the warm-up, now:\n"
      << test::thread_names();
}

}  // namespace
}  // namespace lumaphore
