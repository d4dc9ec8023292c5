#pragma once

// The media session: the viewer answers the host's offer over one signaling
// transport (LAN with a session key, or relayed through the coordinator),
// routes the video track to the depacketizer and the data channels to the
// engine's sinks, follows the link through outages and ICE restarts, and
// ends on the host's close, a long outage or the engine's stop flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "lumaphore/base/result.hpp"
#include "lumaphore/network/async/channel.hpp"
#include "lumaphore/network/cloud_signaling.hpp"
#include "lumaphore/network/h264_receiver.hpp"
#include "lumaphore/network/lan_auth.hpp"
#include "lumaphore/network/session.hpp"
#include "lumaphore/network/signaling.hpp"
#include "lumaphore/network/signaling_message.hpp"
#include "lumaphore/protocol/audio.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::network {

// ---------------------------------------------------------------------------
// Outcome of one media session.

class MediaError {
 public:
  struct Signaling {
    std::string text;
    bool operator==(const Signaling&) const = default;
  };
  struct WebRtc {
    std::string text;
    bool operator==(const WebRtc&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct NatTraversal {
    bool operator==(const NatTraversal&) const = default;
  };
  struct Unauthorized {
    std::string text;
    bool operator==(const Unauthorized&) const = default;
  };
  // The order is fixed: the engine and the logs rely on the indexes.
  using Variant = std::variant<Signaling, WebRtc, Timeout, NatTraversal, Unauthorized>;

  MediaError(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::remove_cvref_t<T>, Variant>>>
  MediaError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  Variant value;

  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  std::size_t index() const noexcept { return value.index(); }
  std::string to_string() const;
  bool operator==(const MediaError&) const = default;
};

using MediaResult = Result<void, MediaError>;

// ---------------------------------------------------------------------------
// What the session hands to the engine. Each is called from the session's
// runtime with no lock of ours held.

// One complete H.264 access unit in Annex-B form, borrowed for the call.
using FrameSink = std::function<void(ByteSpan access_unit)>;
// One audio packet of the "audio" channel, handed over. Empty: not wanted.
using AudioSink = std::function<void(protocol::AudioPacket packet)>;
// The control session of each opened "ctrl" channel, handed over (the media
// session keeps its own copy of the handle). Empty: not wanted.
using ControlSink = std::function<void(ControlSession session)>;

// How long a request on the data-channel control session waits for its answer.
inline constexpr std::chrono::seconds kDataChannelControlTimeout{5};

// Process-wide flags between the engine and the video receive loop.
void request_viewer_keyframe() noexcept;
void set_media_stream_active(bool active) noexcept;
bool is_media_stream_active() noexcept;
// Exchanges the keyframe request with false (the receive loop's read).
bool take_viewer_keyframe_request() noexcept;

// ---------------------------------------------------------------------------
// Signaling transport of one session.

class MediaSignaling {
 public:
  // Puts one message into the transport's outgoing queue; never waits; a
  // closed transport drops it.
  using Outgoing = std::function<void(SignalingMessage)>;

  static MediaSignaling host(SignalingHost host);
  static MediaSignaling client(SignalingClient client);
  static MediaSignaling cloud(CloudSignalingAdapter adapter);

  // Which transport this is: 0 host end, 1 LAN client, 2 coordinator.
  std::size_t index() const noexcept { return transport_.index(); }

  // The next incoming message, or none once the transport has closed.
  boost::asio::awaitable<std::optional<SignalingMessage>> recv();
  boost::asio::awaitable<void> send_async(SignalingMessage message);
  void send(SignalingMessage message);
  SignalingTryRecv try_recv();
  // A clone of the outgoing sender.
  Outgoing outgoing() const;

 private:
  using Transport = std::variant<std::shared_ptr<SignalingHost>, SignalingClient, CloudSignalingAdapter>;
  explicit MediaSignaling(Transport t) : transport_(std::move(t)) {}
  template <class F>
  decltype(auto) visit(F&& f);
  Transport transport_;
};

// ---------------------------------------------------------------------------
// Offer answering and candidate trickle.

// What an offer is checked and an answer signed with.
struct OfferAuth {
  std::optional<std::string> nonce;  // of the last Challenge
  std::optional<SessionKey> key;     // LAN sessions only
};

// Holds the viewer's ICE candidates while no answer is out, then sends them
// right after it, in gathering order.
class Trickle {
 public:
  explicit Trickle(MediaSignaling::Outgoing outgoing) : outgoing_(std::move(outgoing)) {}

  // Creates the Trickle and installs the connection's local-candidate handler.
  static std::shared_ptr<Trickle> wire(webrtc::PeerConnection& pc, MediaSignaling::Outgoing outgoing);

  // Candidates gathered from now on wait for the next answer.
  void hold();
  // Sends the answer, then every held candidate, and sends directly from then on.
  void send(SignalingMessage answer);
  // A local candidate of the stack (nullopt: gathering ended, nothing to send).
  void on_local_candidate(std::optional<webrtc::IceCandidate> candidate);

 private:
  MediaSignaling::Outgoing outgoing_;
  std::mutex mutex_;
  std::vector<SignalingMessage> held_;
  bool answer_sent_ = false;
};

// How long the answer waits for gathering to end before it goes out with the
// candidates gathered so far.
inline constexpr std::chrono::milliseconds kGatherWait{500};

// Checks the offer against `auth`, sets it, creates, gathers, tags and sends
// the answer through `trickle`.
boost::asio::awaitable<MediaResult> answer_offer(std::string offer_sdp, std::optional<std::string> offer_auth,
                                                 std::shared_ptr<webrtc::PeerConnection> pc, Trickle& trickle,
                                                 const OfferAuth& auth,
                                                 std::chrono::milliseconds gather_wait = kGatherWait);

// Adds a host candidate; every other message and every failure is ignored.
boost::asio::awaitable<void> apply_remote_candidate(std::shared_ptr<webrtc::PeerConnection> pc,
                                                    const SignalingMessage& message);

// ---------------------------------------------------------------------------
// Link loss.

class LinkLoss {
 public:
  using Clock = std::chrono::steady_clock;

  struct Back {
    std::optional<Clock::duration> outage;  // none when there was no outage
    bool operator==(const Back&) const = default;
  };
  struct Lost {
    Clock::duration since;
    bool operator==(const Lost&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  using Event = std::variant<Back, Lost, Closed>;

  Event check(webrtc::IceConnectionState state, Clock::time_point now);
  std::optional<Clock::time_point> since() const noexcept { return since_; }

 private:
  std::optional<Clock::time_point> since_;
};

// ---------------------------------------------------------------------------
// Receive routing: the handlers the session installs on its connection.

// A data channel slot shared between the handlers and the session.
struct ChannelSlot {
  std::mutex mutex;
  std::shared_ptr<webrtc::DataChannel> channel;
  // Set when the session closes: a "ctrl" announced from then on is closed
  // at once instead of kept.
  bool closing = false;
};

// Installs the data-channel handler: "ctrl" is kept in `ctrl_slot` and, with
// a ControlSink, becomes a control session (its worker on `executor`) when it
// opens; "ptr" goes to that session (parked until it exists); "audio"
// messages go to the AudioSink. A "ctrl" announced after the session began
// to close is closed at once.
void install_data_channel_handler(webrtc::PeerConnection& pc, boost::asio::any_io_executor executor,
                                  std::shared_ptr<ChannelSlot> ctrl_slot, AudioSink audio_sink,
                                  ControlSink control_sink);

// Turns the connection's video packets into access units for `sink` until
// the packet stream ends, asking for keyframes as the receiver needs them.
struct VideoReceiveTimings {
  std::chrono::milliseconds idle_wakeup{250};
  std::chrono::seconds stats_window{10};
  // How long a gap in the sequence waits for its retransmission before it
  // is given up as a loss.
  std::chrono::milliseconds gap_timeout = H264Receiver::kGapTimeout;
};
// The video track's packets in arrival order; the queue closes when the
// connection releases its handlers.
struct VideoTrack {
  async::Receiver<webrtc::RtpPacket> packets;
};
VideoTrack attach_video_track(webrtc::PeerConnection& pc);
boost::asio::awaitable<void> read_h264_track(VideoTrack track, FrameSink sink,
                                             std::weak_ptr<webrtc::PeerConnection> pc,
                                             VideoReceiveTimings timings = {});

// ---------------------------------------------------------------------------
// The session driver and its entries.

using StopFlag = std::shared_ptr<std::atomic<bool>>;

using PeerConnectionFactory = std::function<Result<std::shared_ptr<webrtc::PeerConnection>, std::string>(
    boost::asio::any_io_executor executor)>;

// Timings and seams of one session; the defaults are the product's.
struct MediaSessionOptions {
  // Creates the answering connection. Default: the process-wide ICE
  // configuration (rtc_configuration) on the machine's usable addresses.
  PeerConnectionFactory create_peer_connection;
  // An outage of the ICE link this long ends the session.
  std::chrono::milliseconds loss_limit{30000};
  std::chrono::milliseconds gather_wait = kGatherWait;
  std::chrono::milliseconds stop_poll{100};
  std::chrono::milliseconds ctrl_poll{250};
  // How long the close of the session waits for the host to confirm the
  // close of "ctrl" before it closes the connection.
  std::chrono::milliseconds ctrl_close_wait{1000};
  VideoReceiveTimings video;
};

// Local-network sessions wait this long for the connection; sessions relayed
// through the coordinator wait kCloudConnectTimeoutSecs.
inline constexpr std::uint64_t kLanConnectTimeoutSecs = 15;
inline constexpr std::uint64_t kCloudConnectTimeoutSecs = 30;

// One media session over an open signaling transport, with the viewer as
// answerer. Success: the session ended normally or was stopped.
boost::asio::awaitable<MediaResult> run_media_client_signaling(MediaSignaling& signaling,
                                                               std::optional<SessionKey> session_key,
                                                               FrameSink frame_sink, AudioSink audio_sink,
                                                               ControlSink control_sink,
                                                               std::uint64_t connect_timeout_secs, StopFlag stop,
                                                               MediaSessionOptions options = {});

// A host on the local network: opens the LAN signaling WebSocket to
// `media_addr` and runs the session with the session key.
boost::asio::awaitable<MediaResult> run_media_client_with_audio(std::string media_addr, SessionKey session_key,
                                                                FrameSink frame_sink, AudioSink audio_sink,
                                                                ControlSink control_sink, StopFlag stop,
                                                                MediaSessionOptions options = {});

// A session relayed through the coordinator: opens the coordinator adapter
// with `config` and runs the session without a session key.
boost::asio::awaitable<MediaResult> run_media_client_cloud_with_audio(CloudSignalingConfig config,
                                                                      FrameSink frame_sink, AudioSink audio_sink,
                                                                      ControlSink control_sink, StopFlag stop,
                                                                      MediaSessionOptions options = {});

// What a connection that did not come up within the limit is reported as:
// with 30 s or more ICE found no route at all.
MediaError connect_timeout_error(std::uint64_t connect_timeout_secs) noexcept;

}  // namespace lumaphore::network

template <>
struct fmt::formatter<lumaphore::network::MediaError> : fmt::formatter<std::string_view> {
  auto format(const lumaphore::network::MediaError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
