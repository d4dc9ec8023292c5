// End to end on loopback: the test host offers, our layer answers. Runs in a
// fresh network namespace with only 127.0.0.1 (see CMakeLists.txt).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <dirent.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <gtest/gtest.h>

#include "stack_end.hpp"
#include "static_tls.hpp"
#include "thread_count.hpp"
#include "lumaphore/network/h264_receiver.hpp"
#include "lumaphore/network/nominated_route.hpp"
#include "lumaphore/network/rtc_config.hpp"
#include "lumaphore/network/wire.hpp"
#include "lumaphore/protocol/audio.hpp"
#include "lumaphore/protocol/latency.hpp"
#include "lumaphore/test_host/test_host.hpp"
#include "lumaphore/webrtc/answer_sdp.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using network::H264Receiver;

std::atomic<int> g_decoder_errors{0};
// Off once a test breaks the link on purpose: what follows an outage may
// reference pictures that never arrived.
std::atomic<bool> g_strict_decoding{true};

// Every access unit from the first keyframe on must decode without a single
// decoder complaint. Like the viewer's decode thread, it starts at a keyframe:
// the units before it (a join while the first keyframe was still in flight)
// reference parameter sets the decoder has not seen.
class Decoder {
 public:
  Decoder() {
    av_log_set_callback([](void*, int level, const char* fmt, va_list args) {
      if (level <= AV_LOG_ERROR && g_strict_decoding) {
        ++g_decoder_errors;
        char line[512];
        std::vsnprintf(line, sizeof line, fmt, args);
        ADD_FAILURE() << "decoder: " << line;
      }
    });
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  // False on any decoding error.
  bool decode(const network::Bytes& unit) {
    if (!ok_) return false;
    if (!started_ && !network::is_keyframe(unit)) return true;
    started_ = true;
    if (av_new_packet(packet_, static_cast<int>(unit.size())) != 0) return false;
    std::memcpy(packet_->data, unit.data(), unit.size());
    const int errors_before = g_decoder_errors;
    int r = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (r < 0) return false;
    while ((r = avcodec_receive_frame(ctx_, frame_)) == 0) ++frames_;
    return r == AVERROR(EAGAIN) && g_decoder_errors == errors_before;
  }
  int frames() const { return frames_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
  bool started_ = false;
  int frames_ = 0;
};

// An executor that passes everything to `Inner` and shares a token: the
// token's use count tells how many copies exist. The viewer's owner may
// destroy its context once the connection is gone (a session's runtime
// does), so nothing may keep a copy after that.
template <class Inner>
class CountedExecutor {
 public:
  CountedExecutor(std::shared_ptr<int> token, Inner inner) noexcept : token_(std::move(token)), inner_(std::move(inner)) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> CountedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {token_, asio::require(inner_, p)};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> CountedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {token_, asio::prefer(inner_, p)};
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }
  friend bool operator==(const CountedExecutor& a, const CountedExecutor& b) noexcept {
    return a.token_ == b.token_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const CountedExecutor& a, const CountedExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class CountedExecutor;
  std::shared_ptr<int> token_;
  Inner inner_;
};

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(webrtc::prepare_stack().ok());
    webrtc::PeerConnectionConfig config;
    // STUN_URLS="" gives no STUN entry at all; nothing may leave loopback.
    config.rtc = network::rtc_configuration(network::IceOverrides{}, [](std::string_view name) -> std::optional<std::string> {
      if (name == "STUN_URLS") return std::string();
      return std::nullopt;
    });
    ASSERT_TRUE(config.rtc.ice_servers.empty());
    config.addresses.local_addresses = {asio::ip::make_address("127.0.0.1")};
    config.liveness = liveness;

    test_host::TestHostOptions host_options{config, {}};
    host_options.sender.width = 320;
    host_options.sender.height = 240;
    host_options.mark_latency = mark_latency;
    auto host = test_host::TestHost::create(io.get_executor(), host_options);
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = *host;
    auto viewer = webrtc::create_peer_connection(
        asio::any_io_executor(CountedExecutor<asio::io_context::executor_type>(viewer_executors_, io.get_executor())),
        config);
    ASSERT_TRUE(viewer.ok()) << viewer.error();
    viewer_ = *viewer;

    viewer_->on_data_channel([this](std::shared_ptr<webrtc::DataChannel> channel) {
      const std::string label = channel->label();
      channel->on_message([this, label](std::span<const std::uint8_t> bytes, bool) {
        received_[label].emplace_back(bytes.begin(), bytes.end());
      });
      channel->on_open([this, label] { opened_[label] = true; });
      if (channel->state() == webrtc::DataChannelState::Open) opened_[label] = true;
      channels_[label] = std::move(channel);
    });
    viewer_->on_video_packets([this](webrtc::RtpPacket p) { on_packet(std::move(p)); }, [] {});
    viewer_->on_ice_connection_state([this](webrtc::IceConnectionState s) { ice_states_.push_back(s); });

    // Direct signaling: offer, answer and candidates both ways.
    host_->on_candidate([this](webrtc::IceCandidate c) { viewer_->add_remote_candidate(std::move(c), nullptr); });
    viewer_->on_local_candidate([this](std::optional<webrtc::IceCandidate> c) {
      if (c) host_->add_candidate(std::move(*c));
    });
    host_->on_offer([this](std::string offer) {
      offer_sdp_ = offer;
      viewer_->set_remote_offer(offer, [this](Result<void, std::string> r) {
        if (!r) return fail("set remote offer: " + r.error());
        viewer_->create_answer([this](Result<std::string, std::string> answer) {
          if (!answer) return fail("create answer: " + answer.error());
          answer_sdp_ = *answer;
          viewer_->set_local_answer(*answer, [this, sdp = *answer](Result<void, std::string> r) {
            if (!r) return fail("set local answer: " + r.error());
            host_->set_answer(sdp, [this](Result<void, std::string> r) {
              if (!r) fail("set answer: " + r.error());
            });
          });
        });
      });
    });
    host_->offer([this](Result<void, std::string> r) {
      if (!r) fail("offer: " + r.error());
    });
  }

  void TearDown() override {
    int closed = 0;
    if (viewer_) viewer_->close([&] { ++closed; });
    if (host_) host_->close([&] { ++closed; });
    // A safety net only: under a sanitizer on a loaded machine, taking a
    // pipeline down has taken more than 5 s, and a close that completes
    // after the fixture is gone posts to an io_context that no longer exists.
    EXPECT_TRUE(run_until([&] { return closed == (viewer_ ? 1 : 0) + (host_ ? 1 : 0); }, 30s));
  }

  void fail(std::string what) { failure_ = std::move(what); }

  // Why a wait ended without its condition: the failure, or how far the
  // stream had come.
  std::string why() const {
    if (failure_) return *failure_;
    const auto& c = rx_.counters();
    return "timed out: " + std::to_string(packets_) + " packets, " + std::to_string(units_) + " access units (" +
           std::to_string(c.frames_skipped) + " skipped, " + std::to_string(c.losses) + " losses, " +
           std::to_string(c.keyframe_requests) + " keyframe requests), " + std::to_string(opened_.size()) +
           " channels open";
  }

  void on_packet(webrtc::RtpPacket p) {
    ++packets_;
    seen_.insert(p.sequence);
    const auto now = H264Receiver::Clock::now();
    auto units = rx_.push(p.sequence, p.marker, p.payload(), now, p.data);
    if (rx_.keyframe_request_due(now)) (void)viewer_->request_keyframe();
    for (const auto& unit : units) {
      ++units_;
      if (network::is_keyframe(unit)) ++keyframes_;
      if (auto marker = protocol::find_latency_sei(unit)) markers_.push_back({*marker, units_});
      if (!decoder_.decode(unit)) ++decode_failures_;
    }
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto guard = asio::make_work_guard(io);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (failure_ || std::chrono::steady_clock::now() > deadline) return false;
      io.run_for(5ms);
      if (rx_.gap_deadline() && *rx_.gap_deadline() <= H264Receiver::Clock::now()) {
        for (auto& unit : rx_.poll(H264Receiver::Clock::now())) {
          ++units_;
          if (!decoder_.decode(unit)) ++decode_failures_;
        }
      }
    }
    return true;
  }

  bool connected_with_video() {
    return run_until([&] { return units_ >= 10 && opened_.size() == 3; }, 30s);
  }

  webrtc::LivenessTimeouts liveness{};
  bool mark_latency = false;
  asio::io_context io;
  // The viewer's executor's copies, this one included.
  std::shared_ptr<int> viewer_executors_ = std::make_shared<int>(0);
  std::shared_ptr<test_host::TestHost> host_;
  std::shared_ptr<webrtc::PeerConnection> viewer_;
  std::optional<std::string> failure_;
  std::string offer_sdp_;
  std::string answer_sdp_;
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>> channels_;
  std::map<std::string, bool> opened_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> received_;
  std::vector<webrtc::IceConnectionState> ice_states_;
  // A retransmission that a loaded machine delays still closes its gap: the
  // tests judge what the stack repairs, not how fast this machine is.
  H264Receiver rx_{std::chrono::seconds(5)};
  Decoder decoder_;
  int packets_ = 0;
  std::set<std::uint16_t> seen_;  // sequence numbers that reached the viewer
  int units_ = 0;
  int keyframes_ = 0;
  int decode_failures_ = 0;
  struct Marked {
    protocol::LatencyMarker marker;
    int unit;  // its place among the access units
  };
  std::vector<Marked> markers_;
};

TEST_F(Loopback, ChannelsOpenAndCarryMessagesBothWays) {
  using protocol::HostEvent;
  using protocol::InputEvent;
  ASSERT_TRUE(connected_with_video()) << why();
  for (const char* label : {"ctrl", "ptr", "audio"}) {
    ASSERT_TRUE(channels_.count(label)) << label;
    EXPECT_EQ(channels_[label]->ordered(), std::string(label) != "ptr");
  }
  // Viewer to host: a ping and an input-method command on "ctrl", a move on "ptr".
  auto send = [&](const char* label, const InputEvent& event) {
    auto frame = network::wire::encode_input_event_frame(event);
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(channels_[label]->send(*frame).ok());
  };
  send("ctrl", InputEvent{InputEvent::Ping{424242}});
  send("ctrl", InputEvent{protocol::ImeCommand::switch_to(protocol::ImeLayout::Korean)});
  send("ptr", InputEvent{protocol::MouseEvent{}});
  // Host to viewer: clipboard and cursor on "ctrl", a position on "ptr", audio.
  ASSERT_TRUE(host_->send_host_event(HostEvent{HostEvent::Clipboard{"안녕"}}).ok());
  ASSERT_TRUE(host_->send_host_event(HostEvent{HostEvent::CursorPosition{100, 200, true}}, true).ok());
  protocol::AudioPacket audio;
  audio.format = protocol::AudioFormat::Pcm;
  audio.data = {1, 2, 3, 4};
  ASSERT_TRUE(host_->send_audio(audio).ok());

  // Both ways: what the host sent has arrived here, and the viewer's three
  // events (the pointer one on its own channel) at the host.
  ASSERT_TRUE(run_until(
      [&] {
        return received_["ctrl"].size() >= 3 && received_["ptr"].size() == 1 && received_["audio"].size() == 1 &&
               host_->input_events().size() >= 3;
      },
      30s));
  std::vector<HostEvent> ctrl;
  for (const auto& m : received_["ctrl"]) {
    auto e = network::wire::decode_host_event_frame(m);
    ASSERT_TRUE(e.ok());
    ctrl.push_back(*e);
  }
  // The clipboard text, the pong and the new input-method state, in some order
  // (the host answers as the viewer's messages arrive).
  auto has = [&](auto pred) { return std::any_of(ctrl.begin(), ctrl.end(), pred); };
  EXPECT_TRUE(has([](const HostEvent& e) {
    auto* p = std::get_if<HostEvent::Pong>(&e.value);
    return p != nullptr && p->value == 424242;
  }));
  EXPECT_TRUE(has([](const HostEvent& e) {
    auto* s = std::get_if<protocol::ImeStateEvent>(&e.value);
    return s != nullptr && s->layout == protocol::ImeLayout::Korean;
  }));
  EXPECT_TRUE(has([](const HostEvent& e) { return e == HostEvent{HostEvent::Clipboard{"안녕"}}; }));
  auto position = network::wire::decode_host_event_frame(received_["ptr"].front());
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(*position, (HostEvent{HostEvent::CursorPosition{100, 200, true}}));
  auto decoded = protocol::decode_audio_packet(protocol::ByteView(received_["audio"].front()));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, audio);

  EXPECT_EQ(host_->pings_answered(), 1u);
  EXPECT_EQ(host_->ime_layout(), protocol::ImeLayout::Korean);
  EXPECT_EQ(host_->input_events().size(), 3u);
  EXPECT_TRUE(markers_.empty()) << "no latency markers unless asked for";
}

// The host keeps its own long keyframe interval: every keyframe after the
// first is one the viewer asked for.
TEST_F(Loopback, AccessUnitsDecodeAndKeyframeRequestsReachTheEncoder) {
  ASSERT_TRUE(connected_with_video()) << why();
  ASSERT_TRUE(run_until([&] { return units_ >= 40; }, 30s));
  EXPECT_EQ(decode_failures_, 0);
  EXPECT_GT(decoder_.frames(), 30);
  EXPECT_EQ(rx_.counters().losses, 0u);

  // Each picture-loss indication the test peer receives reaches its encoder;
  // the viewer asks again once a second, as its receiver does, should one
  // not get through.
  const auto before = host_->connection().encoder_keyframe_requests();
  const int keyframes_before = keyframes_;
  const int failures_before = decode_failures_;
  bool reached = false;
  for (int attempt = 0; attempt < 20 && !reached; ++attempt) {
    auto kr = viewer_->request_keyframe();
    ASSERT_TRUE(kr.ok()) << kr.error();
    reached = run_until([&] { return host_->connection().encoder_keyframe_requests() > before; }, 1s);
  }
  EXPECT_TRUE(reached) << "no keyframe request reached the encoder in 20 tries a second apart";
  // The keyframe it made reaches the viewer and decodes.
  EXPECT_TRUE(run_until([&] { return keyframes_ > keyframes_before; }, 30s));
  EXPECT_EQ(decode_failures_, failures_before);

  // Loopback is a LAN route.
  std::optional<network::LinkRoute> route;
  network::async_nominated_route(viewer_, [&](network::LinkRoute r) { route = r; });
  ASSERT_TRUE(run_until([&] { return route.has_value(); }, 30s));
  EXPECT_EQ(*route, network::LinkRoute::Lan);
}

using webrtc::sdp_lines_starting_with;

TEST_F(Loopback, AnswerNegotiatesTransportFeedbackPictureLossAndProfile) {
  ASSERT_TRUE(connected_with_video()) << why();
  const std::string twcc = std::string(webrtc::kTransportWideCcUri);
  // The offer's transport-wide extension under the offer's id; feedback
  // exactly as registered; the offer's profile-level-id.
  const auto offered_ext = sdp_lines_starting_with(offer_sdp_, "a=extmap:");
  ASSERT_EQ(offered_ext.size(), 1u) << offer_sdp_;
  ASSERT_NE(offered_ext[0].find(twcc), std::string::npos);
  const std::string ext_id = offered_ext[0].substr(9, offered_ext[0].find(' ') - 9);
  EXPECT_EQ(sdp_lines_starting_with(answer_sdp_, "a=extmap:"), std::vector<std::string>{"a=extmap:" + ext_id + " " + twcc}) << answer_sdp_;
  EXPECT_EQ(sdp_lines_starting_with(answer_sdp_, "a=rtcp-fb:96"),
            (std::vector<std::string>{"a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 transport-cc"}))
      << answer_sdp_;
  const auto offered_fmtp = sdp_lines_starting_with(offer_sdp_, "a=fmtp:96 ");
  ASSERT_EQ(offered_fmtp.size(), 1u) << offer_sdp_;
  const auto plid = offered_fmtp[0].find("profile-level-id=");
  ASSERT_NE(plid, std::string::npos);
  const auto answered_fmtp = sdp_lines_starting_with(answer_sdp_, "a=fmtp:96 ");
  ASSERT_EQ(answered_fmtp.size(), 1u) << answer_sdp_;
  EXPECT_NE(answered_fmtp[0].find(offered_fmtp[0].substr(plid, 23)), std::string::npos) << answer_sdp_;

  // Transport-wide feedback reaches the host.
  EXPECT_TRUE(run_until([&] { return host_->connection().received_rtcp().transport_cc >= 5; }, 30s))
      << host_->connection().received_rtcp().transport_cc;

  // Receiver reports about once a second (the session randomizes each
  // interval between half and one and a half times the chosen one), with a
  // loss count that is never negative on a clean link. After any feedback it
  // sent early (transport-wide feedback, picture-loss indications) a session
  // may hold its next regular report back by a second interval: up to about
  // 2.5 s, seen at 2.74 s under ASan on 2 cores.
  const auto reports = host_->connection().received_rtcp().receiver_reports;
  ASSERT_TRUE(run_until([&] { return host_->connection().received_rtcp().receiver_reports >= reports + 3; }, 30s));
  const auto rtcp = host_->connection().received_rtcp();
  ASSERT_GE(rtcp.report_times.size(), 3u);
  for (std::size_t i = rtcp.report_times.size() - 3; i + 1 < rtcp.report_times.size(); ++i) {
    EXPECT_LE(rtcp.report_times[i + 1] - rtcp.report_times[i], 3s);
  }
  EXPECT_GE(rtcp.min_cumulative_lost, 0);

  // A keyframe request arrives as a picture-loss indication, never as FIR.
  const auto before = host_->connection().received_rtcp().picture_loss;
  ASSERT_TRUE(viewer_->request_keyframe().ok());
  EXPECT_TRUE(run_until([&] { return host_->connection().received_rtcp().picture_loss > before; }, 30s));
  EXPECT_EQ(host_->connection().received_rtcp().full_intra, 0u);
}

TEST_F(Loopback, NackRepairsInjectedLossAndReordering) {
  ASSERT_TRUE(connected_with_video()) << why();
  rx_.take_counters();
  host_->connection().set_faults({.drop_every = 15, .reorder_every = 7, .outage = false});
  const int units_before = units_;
  ASSERT_TRUE(run_until([&] { return host_->connection().dropped_packets() >= 5; }, 30s));
  host_->connection().set_faults({});
  // Every dropped packet reaches the viewer all the same, retransmitted in
  // time: no gap is given up and every access unit decodes.
  const auto dropped = host_->connection().dropped_sequences();
  const int units_after = units_;
  EXPECT_TRUE(run_until(
      [&] {
        return units_ >= units_after + 10 &&
               std::all_of(dropped.begin(), dropped.end(), [&](std::uint16_t seq) { return seen_.count(seq) == 1; });
      },
      30s));
  EXPECT_GT(units_, units_before + 10);
  EXPECT_EQ(rx_.counters().losses, 0u);
  EXPECT_EQ(rx_.counters().frames_skipped, 0u);
  EXPECT_EQ(decode_failures_, 0);
}


// Each connection runs its ICE agent on a thread of the stack ("webrtc:ice")
// that ends only when webrtcbin is released: anything still holding the
// pipeline after close shows up here.
TEST_F(Loopback, ClosedConnectionsReleaseTheirIceThreads) {
  ASSERT_TRUE(connected_with_video()) << why();
  webrtc::PeerConnectionConfig config;
  config.addresses.local_addresses = {asio::ip::make_address("127.0.0.1")};
  // Connections closed before any negotiation, of both kinds, beside the
  // connected pair.
  std::vector<std::shared_ptr<webrtc::PeerConnection>> idle;
  for (int i = 0; i < 2; ++i) {
    auto answerer = webrtc::create_peer_connection(io.get_executor(), config);
    ASSERT_TRUE(answerer.ok()) << answerer.error();
    idle.push_back(*answerer);
    auto offerer = webrtc::create_offering_peer_connection(io.get_executor(), config, {});
    ASSERT_TRUE(offerer.ok()) << offerer.error();
    idle.push_back(*offerer);
  }
  ASSERT_GE(test::thread_count("webrtc:ice"), idle.size() + 2);

  std::size_t closed = 0;
  for (auto& pc : idle) pc->close([&] { ++closed; });
  viewer_->close([&] { ++closed; });
  host_->close([&] { ++closed; });
  ASSERT_TRUE(run_until([&] { return closed == idle.size() + 2; }, 30s));
  idle.clear();
  channels_.clear();
  viewer_.reset();
  host_.reset();
  EXPECT_TRUE(run_until([] { return test::thread_count("webrtc:ice") == 0; }, 30s))
      << test::thread_count("webrtc:ice") << " ICE threads left";
}

// Once a viewer that received video is closed and let go, and its pipeline
// is down, nothing of it holds its executor any more: the jitterbuffer's
// input (kept for keyframe requests) and the probe on it once held each
// other, and with them the executor, for the life of the process.
TEST_F(Loopback, AClosedViewerKeepsNoCopyOfItsExecutor) {
  ASSERT_TRUE(connected_with_video()) << why();
  ASSERT_GT(viewer_executors_.use_count(), 1);
  int closed = 0;
  viewer_->close([&] { ++closed; });
  ASSERT_TRUE(run_until([&] { return closed == 1; }, 30s));
  channels_.clear();
  viewer_.reset();
  EXPECT_TRUE(run_until([&] { return viewer_executors_.use_count() == 1; }, 30s))
      << viewer_executors_.use_count() - 1 << " copies of the viewer's executor left";
}

// The stack's end joins or waits for every thread the stack started:
// streaming tasks (named "element:pad"), each connection's own ("webrtc:pc",
// "webrtc:ice") and GLib's pooled ones. The next tests use the stack again.
TEST_F(Loopback, StackEndLeavesNoStackThreadRunning) {
  ASSERT_TRUE(connected_with_video()) << why();
  int closed = 0;
  viewer_->close([&] { ++closed; });
  host_->close([&] { ++closed; });
  ASSERT_TRUE(run_until([&] { return closed == 2; }, 30s));
  channels_.clear();
  viewer_.reset();
  host_.reset();
  auto ended = webrtc::shutdown_stack(e2e::StackEnd::kLimit);
  ASSERT_TRUE(ended.ok()) << ended.error();
  for (const auto& [name, n] : process_threads()) {
    EXPECT_EQ(name.find(':'), std::string::npos) << name << " x" << n;
    EXPECT_TRUE(name != "pool" && (!name.starts_with("pool-") || name == "pool-spawner")) << name << " x" << n;
  }
}

// Once the stack has loaded its plugins and their libraries, no library has
// a thread-local block allocated at run time (see static_tls.hpp).
TEST_F(Loopback, StackLibrariesKeepTheirThreadLocalDataInTheStaticArea) {
  ASSERT_TRUE(connected_with_video()) << why();
  ASSERT_TRUE(run_until([&] { return units_ >= 10; }, 30s));
#ifndef LUMAPHORE_SANITIZED
  GTEST_SKIP() << "only the sanitizer builds load the stack's libraries at start";
#endif
  EXPECT_EQ(test::libraries_with_run_time_tls(), std::vector<std::string>{});
}

class LoopbackLiveness : public Loopback {
 protected:
  void SetUp() override {
    liveness = {400ms, 1200ms};
    Loopback::SetUp();
  }
  void TearDown() override {
    Loopback::TearDown();
    g_strict_decoding = true;
  }
};

TEST_F(LoopbackLiveness, OutageIsReportedAndEndsOnTheNextDatagram) {
  ASSERT_TRUE(connected_with_video()) << why();
  ice_states_.clear();
  g_strict_decoding = false;
  host_->connection().set_faults({.drop_every = 0, .reorder_every = 0, .outage = true});
  ASSERT_TRUE(run_until([&] { return !ice_states_.empty() && ice_states_.back() == webrtc::IceConnectionState::Failed; }, 30s));
  EXPECT_EQ(ice_states_.front(), webrtc::IceConnectionState::Disconnected);
  host_->connection().set_faults({});
  ASSERT_TRUE(run_until([&] {
    return ice_states_.back() == webrtc::IceConnectionState::Connected ||
           ice_states_.back() == webrtc::IceConnectionState::Completed;
  }, 30s));
}

class LoopbackMarked : public Loopback {
 protected:
  void SetUp() override {
    mark_latency = true;
    Loopback::SetUp();
  }
};

TEST_F(LoopbackMarked, EachTimedInputMarksTheNextFrameOnce) {
  using protocol::InputEvent;
  ASSERT_TRUE(connected_with_video()) << why();
  EXPECT_TRUE(markers_.empty());
  auto send = [&](const char* label, const InputEvent& event) {
    auto frame = network::wire::encode_input_event_frame(event);
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(channels_[label]->send(*frame).ok());
  };
  // A key on "ctrl", then a pointer move on "ptr"; an input without a
  // timestamp marks nothing.
  constexpr std::uint64_t kKeyAt = 1'734'000'000'000'001ULL;
  constexpr std::uint64_t kMoveAt = 1'734'000'000'500'002ULL;
  send("ctrl", InputEvent{protocol::ScanCodeEvent{0x1E, protocol::KeyDirection::Down, 0, kKeyAt}});
  ASSERT_TRUE(run_until([&] { return !markers_.empty(); }, 30s))
      << host_->frames_marked() << " frames marked, " << host_->input_events().size() << " inputs";
  send("ptr", InputEvent{protocol::MouseEvent{protocol::MouseKind::Move, 10, 20, {}, 0, 0, kMoveAt}});
  ASSERT_TRUE(run_until([&] { return markers_.size() >= 2; }, 30s));
  send("ctrl", InputEvent{protocol::ScanCodeEvent{0x1E, protocol::KeyDirection::Up, 0, 0}});
  const int settled = units_ + 10;
  ASSERT_TRUE(run_until([&] { return units_ >= settled; }, 30s));

  ASSERT_EQ(markers_.size(), 2u);
  EXPECT_EQ(markers_[0].marker.viewer_us, kKeyAt);
  EXPECT_EQ(markers_[1].marker.viewer_us, kMoveAt);
  EXPECT_LT(markers_[0].unit, markers_[1].unit);
  // The host's share: from applying the input to its frame, under a second.
  for (const auto& m : markers_) EXPECT_LT(m.marker.host_us, 1'000'000u);
  EXPECT_EQ(host_->frames_marked(), 2u);
  EXPECT_EQ(decode_failures_, 0) << "marked access units still decode";
}


// ---- the first negotiation of a process -----------------------------------------------

// A host's offer of H.264 video and data channels, as a host that has not
// seen this viewer yet sends it (no candidates: nothing connects).
constexpr const char* kFirstOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "a=ice-options:trickle\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Qx1vJ4lWmZk2dA0b\r\n"
    "a=ice-pwd:Wm8dR2kLp5sQv1nZx4cTy7bHg0jFa3eU\r\n"
    "a=fingerprint:sha-256 "
    "5B:2E:8C:41:07:9A:D3:6F:B0:12:C4:77:E8:39:5D:A6:0F:21:93:CC:48:7E:B5:6A:D2:03:F9:14:8B:6C:E0:37\r\n"
    "a=setup:actpass\r\n"
    "a=mid:video0\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=ssrc:287401 cname:host\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Qx1vJ4lWmZk2dA0b\r\n"
    "a=ice-pwd:Wm8dR2kLp5sQv1nZx4cTy7bHg0jFa3eU\r\n"
    "a=fingerprint:sha-256 "
    "5B:2E:8C:41:07:9A:D3:6F:B0:12:C4:77:E8:39:5D:A6:0F:21:93:CC:48:7E:B5:6A:D2:03:F9:14:8B:6C:E0:37\r\n"
    "a=setup:actpass\r\n"
    "a=mid:application1\r\n"
    "a=sctp-port:5000\r\n";

// The files mapped into this process: its executable, libraries and the
// stack's plug-ins.
std::set<std::string> mapped_files() {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

// In a fresh process: prepares the stack, then answers kFirstOffer up to
// the end of candidate gathering, and exits 0 when that negotiation mapped
// no file the preparation had not (every library and plug-in it needed was
// loaded already), 1 (naming them) when it did, 2 when it failed.
[[noreturn]] void exit_with(int code, const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void answer_first_offer_and_exit() {
  if (auto prepared = webrtc::prepare_stack(); !prepared) exit_with(2, "prepare: " + prepared.error() + "\n");
  const auto before = mapped_files();

  asio::io_context io;
  webrtc::PeerConnectionConfig config;
  config.addresses.local_addresses = {asio::ip::make_address("127.0.0.1")};
  auto viewer = webrtc::create_peer_connection(io.get_executor(), config);
  if (!viewer) exit_with(2, "viewer: " + viewer.error() + "\n");
  auto& v = *viewer;
  std::optional<std::string> failure;
  bool gathered = false;
  v->on_gathering_state([&](webrtc::IceGatheringState s) { gathered = gathered || s == webrtc::IceGatheringState::Complete; });
  v->set_remote_offer(kFirstOffer, [&](Result<void, std::string> r) {
    if (!r) return void(failure = "set remote offer: " + r.error());
    v->create_answer([&](Result<std::string, std::string> answer) {
      if (!answer) return void(failure = "create answer: " + answer.error());
      v->set_local_answer(*answer, [&](Result<void, std::string> r) {
        if (!r) failure = "set local answer: " + r.error();
      });
    });
  });
  auto guard = asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!gathered && !failure && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
  if (failure) exit_with(2, *failure + "\n");
  if (!gathered) exit_with(2, "candidate gathering did not complete within 20 s\n");

  std::string fresh;
  for (const auto& file : mapped_files()) {
    if (!before.contains(file)) fresh += "  mapped during the first negotiation: " + file + "\n";
  }
  exit_with(fresh.empty() ? 0 : 1, fresh);
}

// The process-wide preparation brings up everything the first connection
// needs (the plug-ins, the libraries they load, the DTLS certificate), so
// that none of it falls between the host's offer and the viewer's answer.
TEST(StackPreparation, LeavesNothingToLoadForTheFirstNegotiation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(answer_first_offer_and_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumaphore
