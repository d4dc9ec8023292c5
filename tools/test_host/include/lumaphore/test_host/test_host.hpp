#pragma once

// The offering side of a media session, for tests and manual runs: a live
// test picture encoded as H.264 (zero latency, long GOP so keyframes come on
// request), the data channels "ctrl" (ordered), "ptr" (unordered, no
// retransmissions) and "audio", keyframe requests counted at the encoder,
// and loss, reordering or an outage injected into its own outgoing packets.
// On "ctrl" it answers pings with pongs and input-method commands with the
// new input-method state; it sends cursor shapes and positions, clipboard
// texts and audio packets on request. Signaling goes through the offer/answer
// hooks below.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lumaphore/base/result.hpp"
#include "lumaphore/protocol/audio.hpp"
#include "lumaphore/protocol/ime.hpp"
#include "lumaphore/protocol/input.hpp"
#include "lumaphore/protocol/latency.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::test_host {

struct TestHostOptions {
  webrtc::PeerConnectionConfig config;
  webrtc::SenderOptions sender;
  // The format line the offer gives the H.264 payload type, as a host that
  // knows its encoder announces it (empty: none).
  std::string h264_fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  // As a host measuring input-to-picture latency does: each key or pointer
  // event with a timestamp counts as applied when it arrives, and the first
  // access unit encoded after it carries the latency marker (the event's
  // timestamp and the time from applying it to that frame). Off: access
  // units go out as the encoder made them.
  bool mark_latency = false;
  // As a host whose control channel opens after its picture has started:
  // "ctrl" is created only by open_ctrl_channel() (call it once the
  // connection is up); "ptr" and "audio" come with the offer as always.
  bool ctrl_later = false;
};

class TestHost : public std::enable_shared_from_this<TestHost> {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static Result<std::shared_ptr<TestHost>, std::string> create(boost::asio::any_io_executor executor,
                                                                TestHostOptions options);

  // Signaling toward the viewer. Set before `offer`.
  void on_offer(std::function<void(std::string sdp)> handler) { offer_handler_ = std::move(handler); }
  void on_candidate(std::function<void(webrtc::IceCandidate)> handler) { candidate_handler_ = std::move(handler); }
  // Called with every message a data channel receives.
  void on_message(std::function<void(const std::string& label, const Bytes&)> handler) {
    message_handler_ = std::move(handler);
  }
  // Creates the offer and hands it to the offer hook; an error on failure.
  void offer(std::function<void(Result<void, std::string>)> done);
  void set_answer(std::string sdp, std::function<void(Result<void, std::string>)> done);
  void add_candidate(webrtc::IceCandidate candidate);

  // Sends on a channel; an error when it is not open.
  Result<void, std::string> send(const std::string& label, const Bytes& bytes);
  // Host events, framed, on "ctrl" ("ptr" for a position when `on_pointer`).
  Result<void, std::string> send_host_event(const protocol::HostEvent& event, bool on_pointer = false);
  // One audio packet on "audio".
  Result<void, std::string> send_audio(const protocol::AudioPacket& packet);

  // What the viewer sent: input events decoded from "ctrl" and "ptr" (at
  // most kMaxRecordedEvents, oldest dropped), pings answered, the
  // input-method layout now in force.
  std::vector<protocol::InputEvent> input_events() const;
  std::uint64_t pings_answered() const;
  protocol::ImeLayout ime_layout() const;
  static constexpr std::size_t kMaxRecordedEvents = 4096;
  bool channel_open(const std::string& label) const;
  // Creates "ctrl" now, when `ctrl_later` held it back (once; call on the
  // host's executor).
  void open_ctrl_channel();
  // Closes one of the host's channels (the host ending the session).
  Result<void, std::string> close_channel(const std::string& label);
  std::uint64_t messages_received(const std::string& label) const;
  // Access units that went out with a latency marker (`mark_latency`).
  std::uint64_t frames_marked() const { return frames_marked_.load(); }
  // Inputs noted without a marked frame after them yet are marked only
  // while they are at most this old.
  static constexpr std::uint64_t kMarkMaxAgeUs = 1'000'000;

  webrtc::OfferingPeerConnection& connection() { return *pc_; }
  void close(std::function<void()> done) { pc_->close(std::move(done)); }

 private:
  TestHost(std::shared_ptr<webrtc::OfferingPeerConnection> pc, std::string h264_fmtp)
      : pc_(std::move(pc)), h264_fmtp_(std::move(h264_fmtp)) {}
  void add_channel(const std::string& label, webrtc::DataChannelInit init);
  void on_control_message(const std::string& label, const Bytes& bytes);
  bool mark_access_unit(Bytes& access_unit);

  std::shared_ptr<webrtc::OfferingPeerConnection> pc_;
  std::string h264_fmtp_;
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>> channels_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> received_;
  std::vector<protocol::InputEvent> events_;
  std::uint64_t pongs_ = 0;
  protocol::ImeLayout layout_ = protocol::ImeLayout::English;
  protocol::LastInputRecord applied_;
  std::uint64_t last_marked_us_ = 0;  // the encoder's thread only
  std::atomic<std::uint64_t> frames_marked_{0};
  std::function<void(std::string)> offer_handler_;
  std::function<void(webrtc::IceCandidate)> candidate_handler_;
  std::function<void(const std::string&, const Bytes&)> message_handler_;
};

}  // namespace lumaphore::test_host
