/*
 * Wraps an offering peer connection as a scripted host. create sets up the data channels and
 * hooks, offer and set_answer carry out the SDP exchange, and arriving channel messages are
 * counted, decoded, recorded and, for pings and input-method commands, answered. Key and pointer
 * events also leave a note of when they arrived, which the access unit rewriter later turns into a
 * latency marker in an outgoing frame. `mutex_` guards the counters, the recorded events and the
 * layout that the getters read. The connection's callbacks hold the host weakly, because the host
 * owns the connection.
 */
#include "lumaphore/test_host/test_host.hpp"

#include <algorithm>
#include <cstdint>

#include "lumaphore/network/wire.hpp"
#include "lumaphore/protocol/latency.hpp"

namespace lumaphore::test_host {

Result<std::shared_ptr<TestHost>, std::string> TestHost::create(boost::asio::any_io_executor executor,
                                                                TestHostOptions options) {
  LUMAPHORE_TRY(auto pc, webrtc::create_offering_peer_connection(executor, options.config, options.sender));
  // The constructor is private, which rules out make_shared. The host must already be in a
  // shared_ptr here, since add_channel calls weak_from_this.
  auto host = std::shared_ptr<TestHost>(new TestHost(std::move(pc), std::move(options.h264_fmtp)));
  if (!options.ctrl_later) host->open_ctrl_channel();
  host->add_channel("ptr", {.ordered = false, .max_retransmits = 0});
  host->add_channel("audio", {.ordered = true, .max_retransmits = std::nullopt});
  std::weak_ptr<TestHost> weak = host;
  if (options.mark_latency) {
    // Once the host is gone this returns false and leaves the access unit as it was.
    host->pc_->set_access_unit_rewriter([weak](std::vector<std::uint8_t>& access_unit) {
      auto self = weak.lock();
      return self && self->mark_access_unit(access_unit);
    });
  }
  host->pc_->on_local_candidate([weak](std::optional<webrtc::IceCandidate> c) {
    auto self = weak.lock();
    // Empty candidates are not passed on, and neither are those that come before a handler is set.
    if (self && c && self->candidate_handler_) self->candidate_handler_(std::move(*c));
  });
  return host;
}

void TestHost::open_ctrl_channel() {
  // A second call does nothing, even after close_channel("ctrl"), because closing leaves the entry
  // in the map.
  if (!channels_.contains("ctrl")) add_channel("ctrl", {.ordered = true, .max_retransmits = std::nullopt});
}

void TestHost::add_channel(const std::string& label, webrtc::DataChannelInit init) {
  auto channel = pc_->create_data_channel(label, init);
  // A channel that could not be created gets no entry, so a later send reports "no such channel".
  if (!channel) return;
  std::weak_ptr<TestHost> weak = weak_from_this();
  channel->on_message([weak, label](std::span<const std::uint8_t> bytes, bool) {
    auto self = weak.lock();
    if (!self) return;
    {
      // The lock covers only the counter. on_control_message takes the same non-recursive mutex,
      // and the message handler may call getters that do, so holding it longer would deadlock.
      std::lock_guard lock(self->mutex_);
      ++self->received_[label];
    }
    Bytes copy(bytes.begin(), bytes.end());
    if (label == "ctrl" || label == "ptr") self->on_control_message(label, copy);
    if (self->message_handler_) self->message_handler_(label, copy);
  });
  channels_[label] = std::move(channel);
}

namespace {

// Adds "a=fmtp:<pt> <fmtp>" after each H.264 rtpmap line that has none.
std::string with_h264_fmtp(const std::string& sdp, const std::string& fmtp) {
  if (fmtp.empty()) return sdp;
  std::string out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    // The line keeps its newline, so lines are copied unchanged; a last line without one is still
    // handled.
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string line = sdp.substr(pos, end - pos);
    out += line;
    pos = end;
    const auto h264 = line.find(" H264/90000");
    if (line.starts_with("a=rtpmap:") && h264 != std::string::npos) {
      // "a=rtpmap:" is 9 characters long. For "a=rtpmap:102 H264/90000" the codec name is found at
      // 12, which leaves 3 characters, "102".
      const std::string pt = line.substr(9, h264 - 9);
      // The space after the number keeps payload type 10 from being taken as present because of a
      // line for 102.
      if (sdp.find("a=fmtp:" + pt + " ") == std::string::npos) out += "a=fmtp:" + pt + " " + fmtp + "\r\n";
    }
  }
  return out;
}

}  // namespace

// The edited text is set as the local description first and only then given to the offer hook, so
// the viewer gets exactly what the connection uses. On failure `done` gets the error and the hook
// is not called. The captured `self` keeps the host alive until the callbacks have run.
void TestHost::offer(std::function<void(Result<void, std::string>)> done) {
  auto self = shared_from_this();
  pc_->create_offer([self, done = std::move(done)](Result<std::string, std::string> sdp) mutable {
    if (!sdp) return done(Err(sdp.error()));
    auto text = with_h264_fmtp(*sdp, self->h264_fmtp_);
    self->pc_->set_local_offer(text, [self, text, done = std::move(done)](Result<void, std::string> r) mutable {
      if (!r) return done(Err(r.error()));
      if (self->offer_handler_) self->offer_handler_(text);
      done({});
    });
  });
}

void TestHost::set_answer(std::string sdp, std::function<void(Result<void, std::string>)> done) {
  pc_->set_remote_answer(std::move(sdp), std::move(done));
}

// No callback is passed, so the caller does not learn whether the candidate was accepted.
void TestHost::add_candidate(webrtc::IceCandidate candidate) { pc_->add_remote_candidate(std::move(candidate), nullptr); }

Result<void, std::string> TestHost::send(const std::string& label, const Bytes& bytes) {
  auto it = channels_.find(label);
  if (it == channels_.end()) return Err(std::string("no such channel"));
  return it->second->send(bytes);
}

Result<void, std::string> TestHost::close_channel(const std::string& label) {
  auto it = channels_.find(label);
  if (it == channels_.end()) return Err(std::string("no such channel"));
  it->second->close();
  return {};
}

bool TestHost::channel_open(const std::string& label) const {
  auto it = channels_.find(label);
  return it != channels_.end() && it->second->state() == webrtc::DataChannelState::Open;
}

std::uint64_t TestHost::messages_received(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = received_.find(label);
  // A label that has received nothing counts as 0, as does an unknown one.
  return it == received_.end() ? 0 : it->second;
}

namespace {

protocol::ImeLayout apply(protocol::ImeLayout current, const protocol::ImeCommand& command) {
  using protocol::ImeLayout;
  if (const auto* to = std::get_if<protocol::ImeCommand::SwitchTo>(&command.value)) return to->layout;
  if (std::holds_alternative<protocol::ImeCommand::Toggle>(command.value)) {
    // Toggle goes to Korean only from English; from any other layout it goes back to English.
    return current == ImeLayout::English ? ImeLayout::Korean : ImeLayout::English;
  }
  // The remaining commands step to the next layout; the remainder takes the last one back to value
  // 0.
  return static_cast<ImeLayout>((static_cast<std::uint32_t>(current) + 1) % protocol::kImeLayoutCount);
}

}  // namespace

void TestHost::on_control_message(const std::string& label, const Bytes& bytes) {
  auto event = network::wire::decode_input_event_frame(bytes);
  if (!event) return;  // the viewer sends only input events; anything else is ignored
  std::optional<protocol::HostEvent> reply;
  // Stores the viewer's timestamp together with the host's own time of arrival. The waiting time
  // is later taken from host times alone, so the two clocks need not agree.
  if (const auto* key = event->get_if<protocol::ScanCodeEvent>()) applied_.note(key->timestamp_us, protocol::now_us());
  if (const auto* mouse = event->get_if<protocol::MouseEvent>()) applied_.note(mouse->timestamp_us, protocol::now_us());
  {
    std::lock_guard lock(mutex_);
    // At 4096 events the oldest is removed before the new one is added, so the list never grows
    // past the limit.
    if (events_.size() == kMaxRecordedEvents) events_.erase(events_.begin());
    events_.push_back(*event);
    if (const auto* ping = std::get_if<protocol::InputEvent::Ping>(&event->value)) {
      // Counted when the pong is prepared, so a pong that then fails to send is counted too.
      ++pongs_;
      reply = protocol::HostEvent{protocol::HostEvent::Pong{ping->value}};
    } else if (const auto* ime = std::get_if<protocol::ImeCommand>(&event->value)) {
      layout_ = apply(layout_, *ime);
      reply = protocol::HostEvent{protocol::ImeStateEvent{layout_, protocol::now_us()}};
    }
  }
  (void)label;
  // Sent after the lock is released, and on "ctrl" even when the message came in on "ptr". The
  // result is dropped, so a closed channel simply means no reply.
  if (reply) (void)send_host_event(*reply);
}

// Marks at most one frame for an input: the timestamp of the last marked input is remembered, and
// frames that follow go out unmarked until a newer input is noted. Returning false means the
// access unit was not touched.
bool TestHost::mark_access_unit(Bytes& access_unit) {
  const auto now = protocol::now_us();
  const auto input = applied_.recent(kMarkMaxAgeUs, now);
  if (!input || input->viewer_us == last_marked_us_) return false;
  last_marked_us_ = input->viewer_us;
  // An input applied at 5,000,000 and a frame at 5,012,000 give 12,000 microseconds. If the
  // arrival is not before `now`, the result is 0 instead of an unsigned wrap-around.
  const auto waited = now > input->applied_us ? now - input->applied_us : 0;
  // Limited before narrowing, so a long wait becomes the largest 32-bit value and does not wrap to
  // a small one.
  const auto host_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(waited, UINT32_MAX));
  protocol::insert_before_first_slice(access_unit, protocol::latency_sei_nal({input->viewer_us, host_us}));
  frames_marked_.fetch_add(1);
  return true;
}

Result<void, std::string> TestHost::send_host_event(const protocol::HostEvent& event, bool on_pointer) {
  auto frame = network::wire::encode_host_event_frame(event);
  if (!frame) return Err(frame.error().to_string());
  return send(on_pointer ? "ptr" : "ctrl", *frame);
}

// Unlike host events, the packet is encoded directly into the message, without the wire frame.
Result<void, std::string> TestHost::send_audio(const protocol::AudioPacket& packet) {
  Bytes bytes;
  protocol::Writer w(bytes);
  protocol::encode(w, packet);
  return send("audio", bytes);
}

// Returns a copy made under the lock, so the caller can go through it while new events arrive.
std::vector<protocol::InputEvent> TestHost::input_events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::uint64_t TestHost::pings_answered() const {
  std::lock_guard lock(mutex_);
  return pongs_;
}

protocol::ImeLayout TestHost::ime_layout() const {
  std::lock_guard lock(mutex_);
  return layout_;
}

}  // namespace lumaphore::test_host
