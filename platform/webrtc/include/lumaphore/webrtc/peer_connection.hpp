#pragma once

// The peer-connection and data-channel layer of the media session: the
// viewer is always the answerer. Every handler and completion runs on the
// executor the connection was created with (a strand of the session's
// runtime); the stack's own threads never run caller code. Calls may be made
// from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lumaphore/base/result.hpp"
#include "lumaphore/webrtc/config.hpp"

namespace lumaphore::webrtc {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class IceGatheringState { New, Gathering, Complete };
enum class DataChannelState { Connecting, Open, Closing, Closed };

std::string_view to_string(PeerConnectionState s) noexcept;
std::string_view to_string(IceConnectionState s) noexcept;

// One ICE candidate as signaling carries it. The username fragment is not kept.
struct IceCandidate {
  std::string candidate;  // the candidate line, e.g. "candidate:1 1 UDP ..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  bool operator==(const IceCandidate&) const = default;
};

// One RTP packet of the video track, after SRTP, in arrival order. The
// payload is a view into `data`, which the packet shares.
struct RtpPacket {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t payload_offset = 0;
  std::uint32_t payload_size = 0;
  std::uint16_t sequence = 0;
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;

  std::span<const std::uint8_t> payload() const noexcept {
    return {data->data() + payload_offset, payload_size};
  }
};

// Parses one RTP packet (RFC 3550: version 2, CSRCs, header extension,
// padding); nullopt when it is not a well-formed RTP packet.
std::optional<RtpPacket> parse_rtp(std::shared_ptr<const std::vector<std::uint8_t>> data);

// Statistics of the ICE transport: candidate pairs and candidates.
enum class CandidateType { Unknown, Host, ServerReflexive, PeerReflexive, Relay };
struct CandidatePairStats {
  std::string local_candidate_id;
  std::string remote_candidate_id;
  bool nominated = false;
  bool succeeded = false;  // state "succeeded"
};
struct CandidateStats {
  std::string id;
  bool local = true;  // local-candidate entry, else remote-candidate entry
  CandidateType type = CandidateType::Unknown;
};
struct StatsReport {
  std::vector<CandidatePairStats> pairs;
  std::vector<CandidateStats> candidates;
};

using Error = std::string;  // the stack's error text

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual const std::string& label() const noexcept = 0;
  virtual bool ordered() const noexcept = 0;
  virtual DataChannelState state() const noexcept = 0;
  // Bytes queued in the stack and not yet handed to the transport.
  virtual std::uint64_t buffered_amount() const noexcept = 0;

  virtual Result<void, Error> send(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void, Error> send_text(std::string_view text) = 0;
  virtual void close() = 0;

  // Handlers run on the connection's executor. A channel announced by the
  // peer is already listening when it is handed out: messages that arrive
  // before a handler is set are delivered to it once set, in order.
  virtual void on_open(std::function<void()> handler) = 0;
  virtual void on_close(std::function<void()> handler) = 0;
  virtual void on_message(std::function<void(std::span<const std::uint8_t> bytes, bool binary)> handler) = 0;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Offer/answer. Completions run on the executor.
  virtual void set_remote_offer(std::string sdp, std::function<void(Result<void, Error>)> done) = 0;
  virtual void create_answer(std::function<void(Result<std::string, Error>)> done) = 0;
  virtual void set_local_answer(std::string sdp, std::function<void(Result<void, Error>)> done) = 0;
  // The current local description with the candidates gathered so far.
  virtual std::optional<std::string> local_description() const = 0;
  // Ignored (reported through `done` only) when it cannot be added.
  virtual void add_remote_candidate(IceCandidate candidate, std::function<void(Result<void, Error>)> done) = 0;

  virtual PeerConnectionState connection_state() const noexcept = 0;
  virtual IceConnectionState ice_connection_state() const noexcept = 0;
  virtual IceGatheringState ice_gathering_state() const noexcept = 0;

  // nullopt marks the end of gathering.
  virtual void on_local_candidate(std::function<void(std::optional<IceCandidate>)> handler) = 0;
  virtual void on_gathering_state(std::function<void(IceGatheringState)> handler) = 0;
  virtual void on_connection_state(std::function<void(PeerConnectionState)> handler) = 0;
  virtual void on_ice_connection_state(std::function<void(IceConnectionState)> handler) = 0;
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  // The video track: every RTP packet in arrival order, then `closed` once
  // when the connection ends. Packets the consumer does not take in time are
  // dropped at a bounded queue and show up as sequence gaps.
  virtual void on_video_packets(std::function<void(RtpPacket)> packet,
                                std::function<void()> closed) = 0;
  // Asks the sender for a keyframe (RTCP picture-loss indication).
  virtual Result<void, Error> request_keyframe() = 0;

  virtual void get_stats(std::function<void(StatsReport)> done) = 0;

  // Ends the connection; `done` runs on the executor once it is torn down.
  // No handler runs after `done`.
  virtual void close(std::function<void()> done) = 0;
};

}  // namespace lumaphore::webrtc

namespace lumaphore::webrtc {

// Faults the offering test peer injects into its own outgoing RTP, after its
// retransmission buffer, so that the receiver's NACKs can repair them.
struct SendFaults {
  std::uint32_t drop_every = 0;     // drop every Nth media packet once (0: none)
  std::uint32_t reorder_every = 0;  // swap every Nth media packet with the next (0: none)
  bool outage = false;              // drop every packet, media and retransmission
  // Drops and swaps count only the packets of padding only
  // (SenderOptions::padding_after_frame), and drop or hold back only them.
  bool padding_only = false;
};

struct SenderOptions {
  int width = 640;
  int height = 360;
  int framerate = 30;
  unsigned bitrate_kbps = 2000;
  unsigned keyframe_interval = 100000;  // frames; long, so keyframes come on request
  // A picture that changes everywhere in every frame (a moving zone plate)
  // instead of a ball moving over a still background.
  bool full_motion = false;
  // After each access unit, this many RTP packets of padding only on the
  // video stream, numbered in its sequence, as a sender probing the link's
  // capacity sends them (0: none).
  unsigned padding_after_frame = 0;
};

// RTCP the offering test peer received from the answerer.
struct ReceivedRtcp {
  std::uint64_t picture_loss = 0;       // PLI
  std::uint64_t full_intra = 0;         // FIR
  std::uint64_t transport_cc = 0;       // transport-wide congestion-control feedback
  std::uint64_t nack = 0;               // generic NACK (retransmission requests)
  std::uint64_t receiver_reports = 0;   // receiver reports with at least one report block
  std::vector<std::chrono::steady_clock::time_point> report_times;  // the latest, oldest first
  std::int64_t min_cumulative_lost = 0;  // lowest cumulative loss of any report block
};

// The offering side, sending a live test picture as H.264 (test peers only).
class OfferingPeerConnection : public PeerConnection {
 public:
  virtual std::shared_ptr<DataChannel> create_data_channel(const std::string& label, DataChannelInit init) = 0;
  virtual void create_offer(std::function<void(Result<std::string, Error>)> done) = 0;
  virtual void set_local_offer(std::string sdp, std::function<void(Result<void, Error>)> done) = 0;
  virtual void set_remote_answer(std::string sdp, std::function<void(Result<void, Error>)> done) = 0;

  // Keyframe requests that reached the encoder: one for each picture-loss
  // indication or full intra request received.
  virtual std::uint64_t encoder_keyframe_requests() const noexcept = 0;
  // Keyframes (IDR access units) the encoder put out, its first included.
  virtual std::uint64_t encoder_keyframes() const noexcept = 0;
  // Media packets the fault injection dropped so far.
  virtual std::uint64_t dropped_packets() const noexcept = 0;
  virtual ReceivedRtcp received_rtcp() const = 0;
  // Sequence numbers of the latest dropped media packets, oldest first.
  virtual std::vector<std::uint16_t> dropped_sequences() const = 0;
  virtual void set_faults(SendFaults faults) = 0;
  // Lets `rewrite` change each access unit the encoder puts out (Annex-B
  // bytes) before it is packetized; it returns true when it changed the
  // bytes. Runs on the encoder's streaming thread. Replaces an earlier
  // rewriter; an empty function leaves access units as they are.
  using AccessUnitRewriter = std::function<bool(std::vector<std::uint8_t>& access_unit)>;
  virtual void set_access_unit_rewriter(AccessUnitRewriter rewrite) = 0;
  // Changes the size of the sent picture from the next frame on (the
  // encoder starts over with new parameter sets); an error when the sending
  // pipeline has no size to change.
  virtual Result<void, Error> set_picture_size(int width, int height) = 0;
};

// Process-wide preparation of the stack: initialises it, keeps its ICE and
// DTLS debug output off, loads every plug-in a connection uses (with the
// libraries they bring up) and generates the DTLS certificate once, so the
// first connection pays for none of it. Idempotent and thread-safe; the
// first call blocks for all of it (a few hundred milliseconds up to about
// two seconds on a slow machine), later ones return at once.
Result<void, Error> prepare_stack();

// Process-wide end of the stack, for a process about to exit: call it once
// every connection is closed and released. Waits for teardowns still under
// way and for the stack's threads (streaming, ICE, pooled), so that no thread
// is still running or on its way out while the process ends (a leak check
// at exit stops every thread to read its stack and TLS, and fails on one
// that is halfway through exiting). The error names what did not end within
// `limit`. The stack may be used again afterwards.
Result<void, Error> shutdown_stack(std::chrono::milliseconds limit = std::chrono::seconds(5));

// The answering peer connection of the viewer: one receive-only H.264 video
// transceiver with NACK, data channels announced by the offerer.
Result<std::shared_ptr<PeerConnection>, Error> create_peer_connection(boost::asio::any_io_executor executor,
                                                                     const PeerConnectionConfig& config);

Result<std::shared_ptr<OfferingPeerConnection>, Error> create_offering_peer_connection(
    boost::asio::any_io_executor executor, const PeerConnectionConfig& config, const SenderOptions& sender);

}  // namespace lumaphore::webrtc
