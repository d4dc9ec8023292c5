#include "lumaphore/webrtc/fake.hpp"

#include <boost/asio/post.hpp>

namespace lumaphore::webrtc {

namespace asio = boost::asio;

// ---- FakeDataChannel ------------------------------------------------------

FakeDataChannel::FakeDataChannel(asio::any_io_executor executor, std::string label, bool ordered)
    : executor_(std::move(executor)), label_(std::move(label)), ordered_(ordered) {}

DataChannelState FakeDataChannel::state() const noexcept {
  std::lock_guard lock(mutex_);
  return state_;
}

std::uint64_t FakeDataChannel::buffered_amount() const noexcept {
  std::lock_guard lock(mutex_);
  return buffered_;
}

// A scripted error takes precedence over the state check, so it is returned even while the channel
// is not open. Only accepted messages are copied into sent_, where the flag is true for binary and
// false for text.
Result<void, Error> FakeDataChannel::send(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (send_error_) return Err(*send_error_);
  if (state_ != DataChannelState::Open) return Err(Error("data channel is not open"));
  sent_.push_back({{bytes.begin(), bytes.end()}, true});
  return {};
}

Result<void, Error> FakeDataChannel::send_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (send_error_) return Err(*send_error_);
  if (state_ != DataChannelState::Open) return Err(Error("data channel is not open"));
  sent_.push_back({{text.begin(), text.end()}, false});
  return {};
}

// The flag is set even when the channel is already closed, and remote_close() leaves it alone, so
// it tells a local close from a remote one. The inner scope releases the mutex before set_state
// locks it again.
void FakeDataChannel::close() {
  {
    std::lock_guard lock(mutex_);
    close_called_ = true;
  }
  set_state(DataChannelState::Closed);
}

void FakeDataChannel::on_open(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_open_ = std::move(handler);
}

void FakeDataChannel::on_close(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_close_ = std::move(handler);
}

void FakeDataChannel::on_message(std::function<void(std::span<const std::uint8_t>, bool)> handler) {
  std::lock_guard lock(mutex_);
  on_message_ = std::move(handler);
  // Messages that arrived without a handler are drained on the executor, not inside this call.
  if (!pending_.empty()) {
    asio::post(executor_, [self = shared_from_this()] {
      std::unique_lock lock(self->mutex_);
      // Both conditions are checked again after each call, because the handler runs unlocked and
      // may replace itself or let more messages queue up.
      while (!self->pending_.empty() && self->on_message_) {
        // The message leaves the queue before the lock is released, and the local copy backs the
        // span, which is therefore valid only during the handler call.
        auto [bytes, binary] = std::move(self->pending_.front());
        self->pending_.pop_front();
        auto handler = self->on_message_;
        lock.unlock();
        handler(bytes, binary);
        lock.lock();
      }
    });
  }
}

void FakeDataChannel::set_state(DataChannelState s) {
  std::lock_guard lock(mutex_);
  // Setting the current state again raises nothing, so close() after remote_close() does not
  // produce a second close event.
  if (state_ == s) return;
  state_ = s;
  if (s == DataChannelState::Open || s == DataChannelState::Closed) {
    asio::post(executor_, [self = shared_from_this(), s] {
      std::function<void()> handler;
      {
        std::lock_guard lock(self->mutex_);
        // The handler is looked up when the task runs, so one installed in the meantime is used.
        // With none installed the event is lost, unlike a message, which waits in pending_.
        handler = s == DataChannelState::Open ? self->on_open_ : self->on_close_;
      }
      if (handler) handler();
    });
  }
}

void FakeDataChannel::open() { set_state(DataChannelState::Open); }
void FakeDataChannel::remote_close() { set_state(DataChannelState::Closed); }

void FakeDataChannel::receive(std::vector<std::uint8_t> bytes, bool binary) {
  asio::post(executor_, [self = shared_from_this(), bytes = std::move(bytes), binary]() mutable {
    std::function<void(std::span<const std::uint8_t>, bool)> handler;
    {
      std::lock_guard lock(self->mutex_);
      // A message also queues behind older pending ones, even with a handler installed, so it
      // cannot overtake them. If A and B are waiting and C's task runs before the drain, the drain
      // delivers A, B, C.
      if (!self->on_message_ || !self->pending_.empty()) {
        self->pending_.emplace_back(std::move(bytes), binary);
        return;
      }
      handler = self->on_message_;
    }
    handler(bytes, binary);
  });
}

void FakeDataChannel::set_buffered_amount(std::uint64_t amount) {
  std::lock_guard lock(mutex_);
  buffered_ = amount;
}

// While an error is set, each send fails with a copy of it; nullopt lets sends through again.
void FakeDataChannel::fail_sends(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  send_error_ = std::move(error);
}

std::vector<FakeDataChannel::Sent> FakeDataChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool FakeDataChannel::close_called() const {
  std::lock_guard lock(mutex_);
  return close_called_;
}

// ---- FakePeerConnection ---------------------------------------------------

FakePeerConnection::FakePeerConnection(asio::any_io_executor executor) : executor_(std::move(executor)) {}

template <class F>
void FakePeerConnection::post(F&& f) {
  // asio::post does not run the function before returning, which is why callers may post while
  // they hold mutex_.
  asio::post(executor_, std::forward<F>(f));
}

// Replaces the whole script. Completions already posted keep the result they captured earlier.
void FakePeerConnection::script(Script s) {
  std::lock_guard lock(mutex_);
  script_ = std::move(s);
}

void FakePeerConnection::set_remote_offer(std::string sdp, std::function<void(Result<void, Error>)> done) {
  Result<void, Error> result;
  {
    std::lock_guard lock(mutex_);
    // The offer is recorded even when the script makes the call fail.
    record_.remote_offers.push_back(std::move(sdp));
    if (script_.set_remote_error) result = Err(*script_.set_remote_error);
  }
  // The outcome is fixed at the time of the call and only its delivery is deferred. Here done must
  // be callable, since it is invoked without a check.
  post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void FakePeerConnection::create_answer(std::function<void(Result<std::string, Error>)> done) {
  std::lock_guard lock(mutex_);
  ++record_.answers_created;
  Result<std::string, Error> result = script_.answer_sdp;
  if (script_.create_answer_error) result = Err(*script_.create_answer_error);
  post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void FakePeerConnection::set_local_answer(std::string sdp, std::function<void(Result<void, Error>)> done) {
  Result<void, Error> result;
  {
    std::lock_guard lock(mutex_);
    record_.local_answers.push_back(sdp);
    if (script_.set_local_error) {
      result = Err(*script_.set_local_error);
    } else if (!script_.no_local_description) {
      // The gathered lines are appended to the answer as if gathering had already finished. On a
      // scripted error, or with no_local_description set, the previous description stays; in the
      // latter case done still reports success.
      local_description_ = sdp + script_.gathered_lines;
    }
  }
  post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

std::optional<std::string> FakePeerConnection::local_description() const {
  std::lock_guard lock(mutex_);
  return local_description_;
}

void FakePeerConnection::add_remote_candidate(IceCandidate candidate, std::function<void(Result<void, Error>)> done) {
  Result<void, Error> result;
  {
    std::lock_guard lock(mutex_);
    if (script_.add_candidate_error) {
      result = Err(*script_.add_candidate_error);
    } else {
      // Only accepted candidates are recorded, in contrast to offers and answers, which are noted
      // even when they fail.
      record_.remote_candidates.push_back(std::move(candidate));
    }
  }
  if (done) post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

PeerConnectionState FakePeerConnection::connection_state() const noexcept {
  std::lock_guard lock(mutex_);
  return state_;
}
IceConnectionState FakePeerConnection::ice_connection_state() const noexcept {
  std::lock_guard lock(mutex_);
  return ice_state_;
}
IceGatheringState FakePeerConnection::ice_gathering_state() const noexcept {
  std::lock_guard lock(mutex_);
  return gathering_;
}

void FakePeerConnection::on_local_candidate(std::function<void(std::optional<IceCandidate>)> handler) {
  std::lock_guard lock(mutex_);
  on_candidate_ = std::move(handler);
}
void FakePeerConnection::on_gathering_state(std::function<void(IceGatheringState)> handler) {
  std::lock_guard lock(mutex_);
  on_gathering_ = std::move(handler);
}
void FakePeerConnection::on_connection_state(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard lock(mutex_);
  on_state_ = std::move(handler);
}
void FakePeerConnection::on_ice_connection_state(std::function<void(IceConnectionState)> handler) {
  std::lock_guard lock(mutex_);
  on_ice_state_ = std::move(handler);
}
void FakePeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::lock_guard lock(mutex_);
  on_channel_ = std::move(handler);
}
void FakePeerConnection::on_video_packets(std::function<void(RtpPacket)> packet, std::function<void()> closed) {
  std::lock_guard lock(mutex_);
  on_packet_ = std::move(packet);
  on_video_closed_ = std::move(closed);
}

Result<void, Error> FakePeerConnection::request_keyframe() {
  std::lock_guard lock(mutex_);
  // A request that fails by script is not counted.
  if (script_.keyframe_error) return Err(*script_.keyframe_error);
  ++record_.keyframe_requests;
  return {};
}

void FakePeerConnection::get_stats(std::function<void(StatsReport)> done) {
  std::lock_guard lock(mutex_);
  ++record_.stats_requests;
  // The statistics are copied now, so a later script() does not change this report.
  post([done = std::move(done), stats = script_.stats]() mutable { done(std::move(stats)); });
}

void FakePeerConnection::close(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    record_.closed = true;
    state_ = PeerConnectionState::Closed;
    ice_state_ = IceConnectionState::Closed;
    // Clearing the handlers silences events that are posted but have not yet looked theirs up. The
    // state changes above are stored without being announced, and the gathering state is left as
    // it was.
    on_candidate_ = nullptr;
    on_gathering_ = nullptr;
    on_state_ = nullptr;
    on_ice_state_ = nullptr;
    on_channel_ = nullptr;
    on_packet_ = nullptr;
    on_video_closed_ = nullptr;
  }
  if (done) post(std::move(done));
}

// Each stack event reads the handler when it runs on the executor, so a
// handler installed after the event was raised still sees it.
void FakePeerConnection::emit_local_candidate(std::optional<IceCandidate> candidate) {
  post([self = shared_from_this(), candidate = std::move(candidate)]() mutable {
    std::function<void(std::optional<IceCandidate>)> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->on_candidate_;
    }
    if (handler) handler(std::move(candidate));
  });
}

void FakePeerConnection::set_gathering_state(IceGatheringState s) {
  {
    std::lock_guard lock(mutex_);
    // The getter shows the new state at once, while the handler receives the value captured for
    // its own event and may lag behind. Unlike the data channel's set_state, repeating a value
    // raises the event again.
    gathering_ = s;
  }
  post([self = shared_from_this(), s] {
    std::function<void(IceGatheringState)> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->on_gathering_;
    }
    if (handler) handler(s);
  });
}

void FakePeerConnection::set_connection_state(PeerConnectionState s) {
  {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  post([self = shared_from_this(), s] {
    std::function<void(PeerConnectionState)> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->on_state_;
    }
    if (handler) handler(s);
  });
}

void FakePeerConnection::set_ice_connection_state(IceConnectionState s) {
  {
    std::lock_guard lock(mutex_);
    // Independent of the connection state: neither setter derives one from the other, so a test
    // must set both.
    ice_state_ = s;
  }
  post([self = shared_from_this(), s] {
    std::function<void(IceConnectionState)> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->on_ice_state_;
    }
    if (handler) handler(s);
  });
}

void FakePeerConnection::announce_data_channel(std::shared_ptr<DataChannel> channel) {
  post([self = shared_from_this(), channel = std::move(channel)]() mutable {
    std::function<void(std::shared_ptr<DataChannel>)> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->on_channel_;
    }
    if (handler) handler(std::move(channel));
  });
}

void FakePeerConnection::deliver_packet(RtpPacket packet) {
  post([self = shared_from_this(), packet = std::move(packet)]() mutable {
    std::function<void(RtpPacket)> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->on_packet_;
    }
    // Without a handler the packet is dropped, not queued as data channel messages are.
    if (handler) handler(std::move(packet));
  });
}

// Only raises the closed event. The handlers stay installed, so packets delivered afterwards still
// reach the packet handler.
void FakePeerConnection::end_video() {
  post([self = shared_from_this()] {
    std::function<void()> handler;
    {
      std::lock_guard lock(self->mutex_);
      handler = self->on_video_closed_;
    }
    if (handler) handler();
  });
}

// Returns a copy taken under the lock, so later calls do not alter it.
FakePeerConnection::Record FakePeerConnection::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace lumaphore::webrtc
