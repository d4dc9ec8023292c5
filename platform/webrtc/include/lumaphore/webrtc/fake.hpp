#pragma once

// Scriptable peer connection and data channel for unit tests. Tests drive the
// "stack" side (candidates, states, channels, packets) and read back what the
// code under test asked for. Handlers are posted to the executor like the
// real layer does; completions of offer/answer calls too.

#include <deque>
#include <mutex>

#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::webrtc {

class FakeDataChannel final : public DataChannel, public std::enable_shared_from_this<FakeDataChannel> {
 public:
  FakeDataChannel(boost::asio::any_io_executor executor, std::string label, bool ordered = true);

  const std::string& label() const noexcept override { return label_; }
  bool ordered() const noexcept override { return ordered_; }
  DataChannelState state() const noexcept override;
  std::uint64_t buffered_amount() const noexcept override;
  Result<void, Error> send(std::span<const std::uint8_t> bytes) override;
  Result<void, Error> send_text(std::string_view text) override;
  void close() override;
  void on_open(std::function<void()> handler) override;
  void on_close(std::function<void()> handler) override;
  void on_message(std::function<void(std::span<const std::uint8_t>, bool)> handler) override;

  // Stack side.
  void open();
  void receive(std::vector<std::uint8_t> bytes, bool binary = true);
  void remote_close();
  void set_buffered_amount(std::uint64_t amount);
  void fail_sends(std::optional<Error> error);

  struct Sent {
    std::vector<std::uint8_t> bytes;
    bool binary = true;
  };
  std::vector<Sent> sent() const;
  bool close_called() const;

 private:
  void set_state(DataChannelState s);

  boost::asio::any_io_executor executor_;
  std::string label_;
  bool ordered_;
  mutable std::mutex mutex_;
  DataChannelState state_ = DataChannelState::Connecting;
  std::uint64_t buffered_ = 0;
  std::optional<Error> send_error_;
  std::vector<Sent> sent_;
  bool close_called_ = false;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::function<void(std::span<const std::uint8_t>, bool)> on_message_;
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> pending_;  // before a message handler is set
};

class FakePeerConnection final : public PeerConnection, public std::enable_shared_from_this<FakePeerConnection> {
 public:
  explicit FakePeerConnection(boost::asio::any_io_executor executor);

  void set_remote_offer(std::string sdp, std::function<void(Result<void, Error>)> done) override;
  void create_answer(std::function<void(Result<std::string, Error>)> done) override;
  void set_local_answer(std::string sdp, std::function<void(Result<void, Error>)> done) override;
  std::optional<std::string> local_description() const override;
  void add_remote_candidate(IceCandidate candidate, std::function<void(Result<void, Error>)> done) override;
  PeerConnectionState connection_state() const noexcept override;
  IceConnectionState ice_connection_state() const noexcept override;
  IceGatheringState ice_gathering_state() const noexcept override;
  void on_local_candidate(std::function<void(std::optional<IceCandidate>)> handler) override;
  void on_gathering_state(std::function<void(IceGatheringState)> handler) override;
  void on_connection_state(std::function<void(PeerConnectionState)> handler) override;
  void on_ice_connection_state(std::function<void(IceConnectionState)> handler) override;
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override;
  void on_video_packets(std::function<void(RtpPacket)> packet, std::function<void()> closed) override;
  Result<void, Error> request_keyframe() override;
  void get_stats(std::function<void(StatsReport)> done) override;
  void close(std::function<void()> done) override;

  // Script.
  struct Script {
    std::optional<Error> set_remote_error;
    std::optional<Error> create_answer_error;
    std::optional<Error> set_local_error;
    std::optional<Error> add_candidate_error;
    std::optional<Error> keyframe_error;
    std::string answer_sdp = "v=0\r\n";
    // Local description after set_local_answer: the answer plus these lines.
    std::string gathered_lines;
    bool no_local_description = false;
    StatsReport stats;
  };
  void script(Script s);

  // Stack side.
  void emit_local_candidate(std::optional<IceCandidate> candidate);
  void set_gathering_state(IceGatheringState s);
  void set_connection_state(PeerConnectionState s);
  void set_ice_connection_state(IceConnectionState s);
  void announce_data_channel(std::shared_ptr<DataChannel> channel);
  void deliver_packet(RtpPacket packet);
  void end_video();

  // Record.
  struct Record {
    std::vector<std::string> remote_offers;
    std::vector<std::string> local_answers;
    std::vector<IceCandidate> remote_candidates;
    std::uint64_t answers_created = 0;
    std::uint64_t keyframe_requests = 0;
    std::uint64_t stats_requests = 0;
    bool closed = false;
  };
  Record record() const;

 private:
  template <class F>
  void post(F&& f);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  Script script_;
  Record record_;
  std::optional<std::string> local_description_;
  PeerConnectionState state_ = PeerConnectionState::New;
  IceConnectionState ice_state_ = IceConnectionState::New;
  IceGatheringState gathering_ = IceGatheringState::New;
  std::function<void(std::optional<IceCandidate>)> on_candidate_;
  std::function<void(IceGatheringState)> on_gathering_;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(IceConnectionState)> on_ice_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
  std::function<void(RtpPacket)> on_packet_;
  std::function<void()> on_video_closed_;
};

}  // namespace lumaphore::webrtc
