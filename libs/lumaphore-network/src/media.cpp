/*
 * Runs the viewer's end of a WebRTC session: it answers the host's offer over signaling, follows
 * the connection until it ends, and passes video, audio and control sessions to the caller's
 * sinks. Both entry points open a signaling transport and hand it to one driver, where the session
 * body, the video loop and the stop watcher run side by side and the first to finish cancels the
 * rest. Within the body, a signaling pump, a ticker and connection handlers post to one event
 * queue read by a single loop. Closing comes last, "ctrl" before the peer connection.
 */
#include "lumaphore/network/media.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "lumaphore/network/link_stats.hpp"
#include "lumaphore/network/nominated_route.hpp"
#include "lumaphore/network/rtc_config.hpp"
#include "lumaphore/webrtc/async.hpp"
#include "media_log.hpp"

namespace lumaphore::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Set from outside the session and taken by the video loop, so it is process-wide and atomic.
std::atomic<bool> g_keyframe_wanted{false};
std::atomic<bool> g_stream_active{false};

// Waits until cancelled.
asio::awaitable<void> forever() {
  // The latest possible time point never arrives, so the wait ends only by cancellation, which
  // leaves this coroutine as an exception.
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string MediaError::to_string() const {
  // One overload for each kind of error: a kind added to the variant without one here fails to
  // compile.
  struct Visitor {
    std::string operator()(const Signaling& e) const { return fmt::format("media signaling: {}", e.text); }
    std::string operator()(const WebRtc& e) const { return fmt::format("webrtc: {}", e.text); }
    std::string operator()(const Timeout&) const { return "media connection timed out"; }
    std::string operator()(const NatTraversal&) const {
      return "NAT traversal failed \u2014 check STUN/TURN config";
    }
    std::string operator()(const Unauthorized& e) const { return fmt::format("signaling not authorized: {}", e.text); }
  };
  return std::visit(Visitor{}, value);
}

// The time limit itself tells the two cases apart: a limit at or above the cloud value reports
// failed NAT traversal, a shorter one a plain timeout.
MediaError connect_timeout_error(std::uint64_t connect_timeout_secs) noexcept {
  if (connect_timeout_secs >= kCloudConnectTimeoutSecs) return MediaError::NatTraversal{};
  return MediaError::Timeout{};
}

void request_viewer_keyframe() noexcept { g_keyframe_wanted.store(true); }
// Reads and clears in one step, so a request is taken once and several made before that count as
// one.
bool take_viewer_keyframe_request() noexcept { return g_keyframe_wanted.exchange(false); }
void set_media_stream_active(bool active) noexcept { g_stream_active.store(active); }
bool is_media_stream_active() noexcept { return g_stream_active.load(); }

// ---------------------------------------------------------------------------
// MediaSignaling

MediaSignaling MediaSignaling::host(SignalingHost host) {
  return MediaSignaling(std::make_shared<SignalingHost>(std::move(host)));
}
MediaSignaling MediaSignaling::client(SignalingClient client) { return MediaSignaling(std::move(client)); }
MediaSignaling MediaSignaling::cloud(CloudSignalingAdapter adapter) { return MediaSignaling(std::move(adapter)); }

// Every transport but the host end is shared by copies of one handle.
template <class F>
decltype(auto) MediaSignaling::visit(F&& f) {
  return std::visit(
      [&](auto& t) -> decltype(auto) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(t)>, std::shared_ptr<SignalingHost>>) {
          return f(*t);
        } else {
          return f(t);
        }
      },
      transport_);
}

asio::awaitable<std::optional<SignalingMessage>> MediaSignaling::recv() {
  return visit([](auto& t) { return t.recv(); });
}

// The message goes out when the returned awaitable is awaited, not when this is called; dropping
// the awaitable sends nothing.
asio::awaitable<void> MediaSignaling::send_async(SignalingMessage message) {
  send(std::move(message));
  co_return;
}

void MediaSignaling::send(SignalingMessage message) {
  visit([&](auto& t) { t.send(std::move(message)); });
}

SignalingTryRecv MediaSignaling::try_recv() {
  return visit([](auto& t) { return t.try_recv(); });
}

// The function returned holds its own copy of the transport handle, so callbacks can keep it
// without referring to this object.
MediaSignaling::Outgoing MediaSignaling::outgoing() const {
  return std::visit(
      [](const auto& t) -> Outgoing {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(t)>, std::shared_ptr<SignalingHost>>) {
          return [t](SignalingMessage m) { t->send(std::move(m)); };
        } else {
          return [t](SignalingMessage m) { t.send(std::move(m)); };
        }
      },
      transport_);
}

// ---------------------------------------------------------------------------
// Trickle and answering

std::shared_ptr<Trickle> Trickle::wire(webrtc::PeerConnection& pc, MediaSignaling::Outgoing outgoing) {
  // The candidate handler shares ownership, so the Trickle stays alive as long as the peer
  // connection keeps that handler.
  auto trickle = std::make_shared<Trickle>(std::move(outgoing));
  pc.on_local_candidate(
      [trickle](std::optional<webrtc::IceCandidate> candidate) { trickle->on_local_candidate(std::move(candidate)); });
  return trickle;
}

// Called before each answer, the one for an ICE restart included, so that new candidates queue up
// instead of reaching the host ahead of the answer they belong to.
void Trickle::hold() {
  std::lock_guard lock(mutex_);
  answer_sent_ = false;
}

// The answer goes first, then the held candidates in the order they were gathered. The lock is
// kept throughout so a candidate arriving meanwhile cannot slip in between; the outgoing function
// must therefore not call back into this object.
void Trickle::send(SignalingMessage answer) {
  std::lock_guard lock(mutex_);
  outgoing_(std::move(answer));
  for (auto& held : held_) outgoing_(std::move(held));
  held_.clear();
  answer_sent_ = true;
}

void Trickle::on_local_candidate(std::optional<webrtc::IceCandidate> candidate) {
  if (!candidate) return;  // end of gathering: no message for it
  SignalingMessage message(SignalingMessage::Candidate{std::move(candidate->candidate), std::move(candidate->sdp_mid),
                                                       candidate->sdp_mline_index});
  std::lock_guard lock(mutex_);
  if (answer_sent_) {
    outgoing_(std::move(message));
  } else {
    held_.push_back(std::move(message));
  }
}

asio::awaitable<MediaResult> answer_offer(std::string offer_sdp, std::optional<std::string> offer_auth,
                                          std::shared_ptr<webrtc::PeerConnection> pc, Trickle& trickle,
                                          const OfferAuth& auth, std::chrono::milliseconds gather_wait) {
  // Checked before the peer connection is touched, so a refused offer leaves it unchanged. With a
  // key, both a nonce from an earlier challenge and a tag over that nonce and the exact SDP text
  // are required; without a key the offer is taken as it comes.
  if (auth.key) {
    if (!auth.nonce) co_return Err(MediaError(MediaError::Unauthorized{"host skipped the challenge"}));
    if (!offer_auth || !auth.key->verify(TagPurpose::Offer, *auth.nonce, offer_sdp, *offer_auth)) {
      co_return Err(MediaError(MediaError::Unauthorized{"offer not signed with the session key"}));
    }
  }

  trickle.hold();
  auto set_remote = co_await webrtc::async_set_remote_offer(pc, std::move(offer_sdp), asio::use_awaitable);
  if (!set_remote.ok()) co_return Err(MediaError(MediaError::WebRtc{set_remote.error()}));
  auto answer = co_await webrtc::async_create_answer(pc, asio::use_awaitable);
  if (!answer.ok()) co_return Err(MediaError(MediaError::WebRtc{answer.error()}));

  // Register for the end of gathering before anything can start it.
  auto [gathered_tx, gathered_rx] = async::channel<bool>(1);
  // One slot is enough: only the first completion matters, and try_send does not wait if the slot
  // is already full.
  pc->on_gathering_state([tx = std::move(gathered_tx)](webrtc::IceGatheringState state) {
    if (state == webrtc::IceGatheringState::Complete) tx.try_send(true);
  });
  auto set_local = co_await webrtc::async_set_local_answer(pc, std::move(answer).value(), asio::use_awaitable);
  if (!set_local.ok()) {
    // The handler belongs to this one answer and is removed on failure as well as after the wait.
    pc->on_gathering_state(nullptr);
    co_return Err(MediaError(MediaError::WebRtc{set_local.error()}));
  }
  {
    asio::steady_timer limit(co_await asio::this_coro::executor, gather_wait);
    // Goes on when gathering completes or gather_wait runs out, whichever is first. A timeout is
    // no error: candidates found later are trickled as separate messages.
    co_await (gathered_rx.wait_ready() || limit.async_wait(asio::use_awaitable));
  }
  pc->on_gathering_state(nullptr);

  // Read only after the wait, so that the description includes the candidates gathered so far.
  auto local = pc->local_description();
  if (!local) co_return Err(MediaError(MediaError::WebRtc{"missing local SDP"}));
  std::optional<std::string> tag;
  // Must come before the description is moved into the message, and must cover exactly the text
  // that is sent. It uses the same nonce as the offer but its own purpose, so an offer's tag
  // cannot pass for an answer's.
  if (auth.key && auth.nonce) tag = auth.key->tag(TagPurpose::Answer, *auth.nonce, *local);
  trickle.send(SignalingMessage::Answer{std::move(*local), std::move(tag)});
  co_return MediaResult{};
}

asio::awaitable<void> apply_remote_candidate(std::shared_ptr<webrtc::PeerConnection> pc,
                                             const SignalingMessage& message) {
  const auto* c = message.get_if<SignalingMessage::Candidate>();
  // Other kinds of message are ignored, so callers may pass on whatever arrives.
  if (!c) co_return;
  webrtc::IceCandidate candidate{c->candidate, c->sdp_mid, c->sdp_mline_index};
  // Failures (no remote description yet, a line the stack refuses) are ignored.
  (void)co_await webrtc::async_add_remote_candidate(std::move(pc), std::move(candidate), asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// LinkLoss

LinkLoss::Event LinkLoss::check(webrtc::IceConnectionState state, Clock::time_point now) {
  using S = webrtc::IceConnectionState;
  switch (state) {
    case S::Connected:
    case S::Completed: {
      // Clearing the start reports an outage once: lost at 10 s and connected at 14 s gives Back
      // with 4 s, and the next check gives Back without a length.
      auto since = std::exchange(since_, std::nullopt);
      if (!since) return Back{};
      return Back{now - *since};
    }
    case S::Closed:
      return Closed{};
    default:
      // Every state other than Connected, Completed and Closed counts as lost, including those
      // before a first connection. The start is kept across further checks, so changing between
      // such states does not restart the count.
      if (!since_) since_ = now;
      return Lost{now - *since_};
  }
}

// ---------------------------------------------------------------------------
// Receive routing

namespace {

constexpr std::string_view kCtrlLabel = "ctrl";
constexpr std::string_view kPointerLabel = "ptr";
constexpr std::string_view kAudioLabel = "audio";

// What the data-channel handlers share besides the session's ctrl slot.
struct Routing {
  // Guards the three fields below. "ctrl" and "ptr" may come in either order, and both sides
  // decide under this lock, so a pointer channel is either handed to the session or found parked.
  std::mutex mutex;
  std::optional<ControlSession> session;                   // of the latest opened "ctrl"
  std::shared_ptr<webrtc::DataChannel> parked_pointer;     // "ptr" before any session
  std::shared_ptr<webrtc::DataChannel> audio;              // keeps the latest "audio" alive
};

void ctrl_channel_open(const asio::any_io_executor& executor, const std::weak_ptr<webrtc::DataChannel>& weak_channel,
                       const std::weak_ptr<Routing>& weak_routing, const ControlSink& sink) {
  // The open handler is stored in the channel itself, so it holds weak pointers; strong ones would
  // keep the channel alive through its own handler. If either object is gone, there is nothing
  // left to open.
  auto channel = weak_channel.lock();
  auto routing = weak_routing.lock();
  if (!channel || !routing) return;
  media_log().info("control channel open");
  auto session = ControlSession::over_data_channel(executor, std::move(channel), kDataChannelControlTimeout);
  {
    std::lock_guard lock(routing->mutex);
    // Taking the pointer channel out of the slot gives it to this session only; a later "ctrl"
    // does not get it again.
    if (auto parked = std::exchange(routing->parked_pointer, nullptr)) session.use_pointer_channel(std::move(parked));
    routing->session = session;
  }
  // Called after the lock is released, so the sink can take its time or cause further channel
  // events without blocking on the mutex.
  sink(std::move(session));
}

void on_audio_message(const AudioSink& sink, std::span<const std::uint8_t> bytes) {
  // A packet that cannot be decoded is logged and dropped; the channel stays in use for the next
  // one.
  auto packet = protocol::decode_audio_packet(bytes);
  if (!packet.ok()) {
    media_log().warn("[Audio DC Client] Failed to deserialize AudioPacket (len={}): {}", bytes.size(),
               protocol::describe(packet.error()));
    return;
  }
  sink(std::move(packet).value());
}

}  // namespace

void install_data_channel_handler(webrtc::PeerConnection& pc, asio::any_io_executor executor,
                                  std::shared_ptr<ChannelSlot> ctrl_slot, AudioSink audio_sink,
                                  ControlSink control_sink) {
  auto routing = std::make_shared<Routing>();
  pc.on_data_channel([executor = std::move(executor), ctrl_slot = std::move(ctrl_slot), routing,
                      audio_sink = std::move(audio_sink),
                      control_sink = std::move(control_sink)](std::shared_ptr<webrtc::DataChannel> channel) {
    if (!channel) return;
    const std::string& label = channel->label();
    if (label == kCtrlLabel) {
      {
        std::lock_guard lock(ctrl_slot->mutex);
        if (ctrl_slot->closing) {
          // Announced while the session closes: the host learns of the end
          // through this channel too.
          if (channel->state() != webrtc::DataChannelState::Closed) channel->close();
          return;
        }
        // Stored even without a control sink, because the session watches this channel for the
        // host's close and closes it to announce its own end. A later "ctrl" replaces an earlier
        // one.
        ctrl_slot->channel = channel;
      }
      if (control_sink) {
        channel->on_open([executor, weak_channel = std::weak_ptr(channel), weak_routing = std::weak_ptr(routing),
                          control_sink] { ctrl_channel_open(executor, weak_channel, weak_routing, control_sink); });
      }
    } else if (label == kAudioLabel) {
      media_log().info("[Audio DC Client] Audio DataChannel received from host!");
      {
        std::lock_guard lock(routing->mutex);
        routing->audio = channel;
      }
      channel->on_open([] { media_log().info("[Audio DC Client] Audio DataChannel is now OPEN!"); });
      if (audio_sink) {
        channel->on_message(
            [audio_sink](std::span<const std::uint8_t> bytes, bool) { on_audio_message(audio_sink, bytes); });
      }
    } else if (label == kPointerLabel) {
      // Pointer data has a use only with a control session, so without a control sink the channel
      // is not kept.
      if (!control_sink) return;
      std::lock_guard lock(routing->mutex);
      if (routing->session) {
        routing->session->use_pointer_channel(std::move(channel));
      } else {
        // Waits here until "ctrl" opens; a second "ptr" before that replaces the first.
        routing->parked_pointer = std::move(channel);
      }
    }
  });
}

VideoTrack attach_video_track(webrtc::PeerConnection& pc) {
  auto [tx, rx] = async::channel<webrtc::RtpPacket>();
  // Both handlers share the sender; releasing the handlers closes the queue.
  auto sender = std::make_shared<async::Sender<webrtc::RtpPacket>>(std::move(tx));
  pc.on_video_packets([sender](webrtc::RtpPacket packet) { sender->send(std::move(packet)); },
                      [sender] { sender->reset(); });
  return VideoTrack{std::move(rx)};
}

// Each turn takes one packet or waits for one, passes finished access units on, and then handles
// keyframe requests and statistics. It returns only when the packet queue is closed, and holds the
// connection weakly so that the loop does not keep it alive.
asio::awaitable<void> read_h264_track(VideoTrack track, FrameSink sink, std::weak_ptr<webrtc::PeerConnection> pc,
                                      VideoReceiveTimings timings) {
  H264Receiver receiver(timings.gap_timeout);
  auto window_start = Clock::now();
  // Discards a request left over from before this track.
  take_viewer_keyframe_request();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto& packets = track.packets;

  for (;;) {
    H264Receiver::AccessUnits units;
    // Queued packets are taken without waiting; the timer is armed only once the queue is empty.
    auto next = packets.try_recv();
    if (next.status == async::RecvStatus::Closed) co_return;
    if (next.status == async::RecvStatus::Value) {
      const auto& p = *next.value;
      units = receiver.push(p.sequence, p.marker, p.payload(), Clock::now(), p.data);
    } else {
      const auto now = Clock::now();
      auto deadline = receiver.gap_deadline();
      Clock::duration wait = timings.idle_wakeup;
      // With a gap open, sleeps just until its deadline: 20 ms ahead waits 20 ms, while one
      // already past gives zero instead of a negative wait. Without a gap, the idle wakeup still
      // lets keyframe requests and statistics be served while no packets come.
      if (deadline) wait = std::max<Clock::duration>(Clock::duration::zero(), *deadline - now);
      timer.expires_after(wait);
      auto woke = co_await (packets.wait_ready() || timer.async_wait(asio::use_awaitable));
      if (woke.index() == 0) continue;  // a packet or the end: taken on the next turn
      // Only the timer leads here; it lets the receiver act on a gap whose deadline has passed
      // although no packet arrived.
      units = receiver.poll(Clock::now());
    }

    for (const auto& unit : units) sink(ByteSpan(unit));

    // A request from outside takes the same route as one after loss: the receiver is put into its
    // wait for a keyframe and decides below when asking is due.
    if (take_viewer_keyframe_request()) receiver.force_keyframe_wait();
    const auto now = Clock::now();
    if (receiver.keyframe_request_due(now)) {
      if (auto connection = pc.lock()) {
        auto sent = connection->request_keyframe();
        if (!sent.ok()) media_log().debug("keyframe request failed: {}", sent.error());
      }
    }
    if (now - window_start >= timings.stats_window) {
      // Taking the counters starts the next window from zero, so this is done even when the log
      // line is switched off.
      const auto counters = receiver.take_counters();
      link_stats::record_receive_window(counters.losses, counters.keyframe_requests);
      if (media_log().should_log(spdlog::level::info)) {
        // Uses the time that really passed, since the window is only checked once per turn: 156
        // frames in 5.2 s are 30.0 fps, whatever the nominal window.
        const double seconds = std::chrono::duration<double>(now - window_start).count();
        media_log().info("video rx {:.1f} fps, {} losses, {} gaps recovered, {} frames skipped, {} keyframe requests",
                   static_cast<double>(counters.frames) / seconds, counters.losses, counters.gaps_recovered,
                   counters.frames_skipped, counters.keyframe_requests);
      }
      window_start = now;
    }
  }
}

// ---------------------------------------------------------------------------
// The session driver

namespace {

struct SessionEvent {
  enum class Kind { Signal, SignalClosed, Connected, IceState, Tick };
  Kind kind = Kind::Tick;
  // Filled for Signal events only; the ICE state below has meaning for IceState events only.
  std::optional<SignalingMessage> message;
  webrtc::IceConnectionState ice = webrtc::IceConnectionState::New;
};

// How long after the connection an unknown route is classified again.
constexpr std::chrono::seconds kRouteRetryWindow{3};
// How often the close of "ctrl" looks whether the host has confirmed it.
constexpr std::chrono::milliseconds kCtrlClosePoll{10};

// One armed instant at which the ticker wakes besides its period.
struct Deadline {
  // Shared without a lock between the event loop, which arms it, and the ticker, which reads it;
  // both run on the session's strand.
  std::optional<Clock::time_point> at;
};

struct Session {
  // A reference, like the options below: both must outlive the session. The coroutines in turn
  // hold references to this struct, which lives in the frame of run_session until closing is done.
  MediaSignaling& signaling;
  // None for sessions without a key; a challenge then ends the session as unauthorized.
  std::optional<SessionKey> key;
  FrameSink frame_sink;
  AudioSink audio_sink;
  ControlSink control_sink;
  std::uint64_t connect_timeout_secs;
  const MediaSessionOptions& options;
  std::shared_ptr<webrtc::PeerConnection> pc;
  asio::any_io_executor executor;
  std::shared_ptr<ChannelSlot> ctrl_slot = std::make_shared<ChannelSlot>();
  std::shared_ptr<Trickle> trickle;
  // Nonce of the latest challenge answered; offers and answers are tagged over it for the rest of
  // the session, ICE restarts included.
  std::optional<std::string> challenge_nonce;
};

asio::awaitable<void> stop_watcher(StopFlag stop, std::chrono::milliseconds poll) {
  // Without a flag this must never return, since finishing first would end whatever it runs
  // beside.
  if (!stop) co_await forever();
  while (!stop->load()) co_await sleep_for(poll);
}

// Forwards every signaling message to the session's events, then parks.
asio::awaitable<void> signal_pump(MediaSignaling& signaling, async::Sender<SessionEvent> events) {
  for (;;) {
    auto message = co_await signaling.recv();
    if (!message) break;
    events.send(SessionEvent{SessionEvent::Kind::Signal, std::move(message), {}});
  }
  events.send(SessionEvent{SessionEvent::Kind::SignalClosed, std::nullopt, {}});
  // Returning would cancel the session body running beside this pump, yet media can go on after
  // signaling has closed.
  co_await forever();
}

// Ticks every `period` (the first at once) and at the armed deadline.
asio::awaitable<void> ticker(async::Sender<SessionEvent> events, std::shared_ptr<Deadline> deadline,
                             std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    auto at = next;
    // An earlier deadline shortens this wait but leaves the periodic schedule alone. A deadline
    // armed while the timer is already running is noticed at the next turn, so at most one period
    // later.
    if (deadline->at && *deadline->at < at) at = *deadline->at;
    timer.expires_at(at);
    co_await timer.async_wait(asio::use_awaitable);
    // Missed periods are skipped, not made up for: with a period of 100 ms, next at 200 and a
    // wakeup at 450, one tick is sent and next becomes 500.
    const auto now = Clock::now();
    while (next <= now) next += period;
    events.send(SessionEvent{SessionEvent::Kind::Tick, std::nullopt, {}});
  }
}

asio::awaitable<LinkRoute> report_route(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  auto route = co_await async_nominated_route(pc, asio::use_awaitable);
  link_stats::set_route(route);
  co_return route;
}

std::string seconds_one_decimal(Clock::duration d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

// Waits for the connection, then follows the host until an end reason.
asio::awaitable<MediaResult> connect_and_follow(Session& s, const OfferAuth& auth, async::Receiver<SessionEvent>& events,
                                                async::Sender<SessionEvent> tx, std::shared_ptr<Deadline> deadline) {
  using Kind = SessionEvent::Kind;
  auto& pc = s.pc;

  // Connecting.
  bool connected = pc->connection_state() == webrtc::PeerConnectionState::Connected;
  if (!connected) {
    pc->on_connection_state([tx](webrtc::PeerConnectionState state) {
      if (state == webrtc::PeerConnectionState::Connected) tx.send(SessionEvent{Kind::Connected, std::nullopt, {}});
    });
    // Asked again after the handler is in place: a connection made between the first look and the
    // installation would otherwise go unnoticed until the timeout.
    connected = pc->connection_state() == webrtc::PeerConnectionState::Connected;
  }
  // A whole number of seconds; a day is as good as forever here.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(s.connect_timeout_secs, 86400));
  // Arms the ticker, whose tick makes the loop below compare the clock with the limit; the loop
  // has no timer of its own.
  deadline->at = Clock::now() + limit;
  while (!connected) {
    auto event = co_await events.recv();
    if (!event) co_return Err(MediaError(MediaError::Timeout{}));
    switch (event->kind) {
      case Kind::Signal:
        // Only candidates have an effect while connecting; the call ignores other messages.
        co_await apply_remote_candidate(pc, *event->message);
        break;
      case Kind::Connected:
        connected = true;
        break;
      case Kind::Tick:
        if (Clock::now() >= *deadline->at) {
          co_return Err(connect_timeout_error(s.connect_timeout_secs));
        }
        break;
      // Neither ends the attempt: the candidates already exchanged may still connect, and the time
      // limit stays in force. The ICE state is read afresh once connected.
      case Kind::SignalClosed:
      case Kind::IceState:
        break;
    }
  }
  // Left armed, the deadline would in time lie in the past, and the ticker would then fire without
  // pause.
  deadline->at.reset();

  auto route = co_await report_route(pc);
  media_log().info("WebRTC media client connected ({}) \u2014 receiving H.264", route_label(route));
  // The stack may mark the pair nominated only after the connected state;
  // an unknown route is asked for again for a short while.
  const auto route_retry_until = Clock::now() + kRouteRetryWindow;

  // Following. The ICE handler was installed with the session's events;
  // seed the state from the connection.
  auto ice = pc->ice_connection_state();
  LinkLoss loss;
  bool listening = true;
  const Clock::duration loss_limit = s.options.loss_limit;
  std::string reason;
  for (;;) {
    const auto now = Clock::now();
    // Runs before each wait, so every event, ticks included, is followed by a fresh look at how
    // long the link has been down.
    auto check = loss.check(ice, now);
    if (std::holds_alternative<LinkLoss::Closed>(check)) {
      reason = "closed";
      break;
    }
    if (auto* lost = std::get_if<LinkLoss::Lost>(&check)) {
      if (lost->since >= loss_limit) {
        reason = "host not back in time";
        break;
      }
      // Comes to the same instant on each pass, the start of the outage plus the limit: with a
      // limit of 30 s and 12 s gone, it is 18 s from now.
      deadline->at = now + (loss_limit - lost->since);
    } else if (auto* back = std::get_if<LinkLoss::Back>(&check); back && back->outage) {
      // Only after a real outage; a link that was up all along has no outage length and skips
      // this. The route is looked up again because the new candidate pair may differ, and a
      // keyframe is wanted as the decoder may have missed frames.
      deadline->at.reset();
      route = co_await report_route(pc);
      media_log().info("host link back after {} s ({})", seconds_one_decimal(*back->outage), route_label(route));
      request_viewer_keyframe();
    }

    auto event = co_await events.recv();
    if (!event) {
      reason = "closed";
      break;
    }
    bool ctrl_closed = false;
    switch (event->kind) {
      case Kind::IceState:
        ice = event->ice;
        break;
      case Kind::Tick: {
        {
          // The host's close of "ctrl" is found by looking on each tick. A close of our own does
          // not show up here, because close_ctrl empties the slot first.
          std::lock_guard lock(s.ctrl_slot->mutex);
          ctrl_closed = s.ctrl_slot->channel && s.ctrl_slot->channel->state() == webrtc::DataChannelState::Closed;
        }
        if (!ctrl_closed && route == LinkRoute::Unknown && Clock::now() < route_retry_until) {
          route = co_await report_route(pc);
          if (route != LinkRoute::Unknown) media_log().debug("media route: {}", route_label(route));
        }
        break;
      }
      case Kind::Signal:
        if (!listening) break;
        if (auto* offer = event->message->get_if<SignalingMessage::Offer>()) {
          media_log().info("host restarts ICE");
          // Verified and tagged with the key and nonce of the first offer. A failed answer is only
          // logged: the session goes on, and the loss limit ends it if the link does not return.
          auto answered = co_await answer_offer(offer->sdp, offer->auth, pc, *s.trickle, auth, s.options.gather_wait);
          if (!answered.ok()) media_log().warn("ICE restart answer failed: {}", answered.error());
        } else {
          co_await apply_remote_candidate(pc, *event->message);
        }
        break;
      case Kind::SignalClosed:
        // Lost signaling rules out further ICE restarts but does not end a running session.
        listening = false;
        break;
      case Kind::Connected:
        break;
    }
    // Checked outside the switch, where a break leaves the loop.
    if (ctrl_closed) {
      reason = "host closed the connection";
      break;
    }
  }
  media_log().info("WebRTC media client session ended ({})", reason);
  // Clears route, round-trip time and counts so that they are not shown for a session that is
  // over.
  link_stats::reset();
  // Once connected, each way of ending is a normal result; errors come only from the connecting
  // phase above.
  co_return MediaResult{};
}


// Pre-offer loop: answers challenges, fails on a refusal, returns the offer.
asio::awaitable<Result<SignalingMessage::Offer, MediaError>> await_offer(Session& s) {
  using SM = SignalingMessage;
  for (;;) {
    auto message = co_await s.signaling.recv();
    if (!message) co_return Err(MediaError(MediaError::Signaling{"host disconnected"}));
    if (auto* challenge = message->get_if<SM::Challenge>()) {
      if (!s.key) co_return Err(MediaError(MediaError::Unauthorized{"host requires a session key"}));
      // The tag proves possession of the key for this nonce; its second part is empty because
      // there is no SDP yet. The id tells the host which key was used.
      SignalingMessage auth_message(SM::Auth{s.key->id(), s.key->tag(TagPurpose::Auth, challenge->nonce, "")});
      co_await s.signaling.send_async(std::move(auth_message));
      // A further challenge replaces the nonce, so the offer must be signed over the latest one.
      s.challenge_nonce = challenge->nonce;
    } else if (auto* rejected = message->get_if<SM::Rejected>()) {
      co_return Err(MediaError(MediaError::Unauthorized{fmt::format("host rejected: {}", rejected->reason)}));
    } else if (auto* offer = message->get_if<SM::Offer>()) {
      co_return std::move(*offer);
    }
    // Answers, candidates, ready and auth messages before the offer are dropped.
  }
}

asio::awaitable<MediaResult> watch_host(Session& s) {
  auto& pc = s.pc;
  // Candidates and data channels can appear as soon as an offer is applied, so both handlers are
  // installed before the wait for it.
  s.trickle = Trickle::wire(*pc, s.signaling.outgoing());
  install_data_channel_handler(*pc, s.executor, s.ctrl_slot, s.audio_sink, s.control_sink);

  auto offer = co_await await_offer(s);
  if (!offer.ok()) co_return Err(std::move(offer).error());
  const OfferAuth auth{s.challenge_nonce, s.key};
  auto answered = co_await answer_offer(std::move(offer->sdp), std::move(offer->auth), pc, *s.trickle, auth,
                                        s.options.gather_wait);
  if (!answered.ok()) co_return answered;

  auto channel_ends = async::channel<SessionEvent>();
  auto tx = std::move(channel_ends.first);
  auto events = std::move(channel_ends.second);
  // State changes before this point are not queued; the following phase makes up for that by
  // reading the current state from the connection.
  pc->on_ice_connection_state([tx](webrtc::IceConnectionState state) {
    tx.send(SessionEvent{SessionEvent::Kind::IceState, std::nullopt, state});
  });
  auto deadline = std::make_shared<Deadline>();
  // The first of the three to finish cancels the other two. The pump and the ticker run without
  // end, so in practice the body decides.
  auto result = co_await (connect_and_follow(s, auth, events, tx, deadline) || signal_pump(s.signaling, tx) ||
                          ticker(tx, deadline, s.options.ctrl_poll));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return MediaResult{};  // the helpers never finish first
}

// The body and the video receive loop, side by side; the loop parks when its
// packets end so that only the body decides the session's end.
asio::awaitable<MediaResult> watch_host_with_video(Session& s) {
  // Attached before signaling starts, so that the first packets after the connection are queued.
  auto track = attach_video_track(*s.pc);
  // Everything is passed as parameters, which are kept in the coroutine's frame; captures would
  // live in the lambda object instead.
  auto video = [](VideoTrack track, FrameSink sink, std::weak_ptr<webrtc::PeerConnection> pc,
                  VideoReceiveTimings timings) -> asio::awaitable<void> {
    co_await read_h264_track(std::move(track), std::move(sink), std::move(pc), timings);
    co_await forever();
  };
  auto result = co_await (watch_host(s) || video(std::move(track), s.frame_sink, s.pc, s.options.video));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return MediaResult{};
}

// Closes "ctrl", the host's sign that the viewer has gone, and waits until
// the host has confirmed it (its end of the channel closed too), at most
// the close wait. A channel still opening is closed as well, and one
// announced from now on is closed as it comes.
asio::awaitable<void> close_ctrl(Session& s) {
  std::shared_ptr<webrtc::DataChannel> ctrl;
  {
    std::lock_guard lock(s.ctrl_slot->mutex);
    // Set under the same lock that empties the slot, so a channel announced at this moment is
    // either taken here or closed by the data channel handler.
    s.ctrl_slot->closing = true;
    ctrl = std::exchange(s.ctrl_slot->channel, nullptr);
  }
  // Also the case on a second call: after a stop, the final close finds the slot empty and returns
  // at once.
  if (!ctrl) co_return;
  const auto state = ctrl->state();
  if (state == webrtc::DataChannelState::Closing || state == webrtc::DataChannelState::Closed) co_return;
  ctrl->close();
  const auto until = Clock::now() + s.options.ctrl_close_wait;
  while (ctrl->state() != webrtc::DataChannelState::Closed && Clock::now() < until) {
    // The last sleep is cut to the time left: with 3 ms to go it sleeps 3 ms, not 10.
    co_await sleep_for(std::min<Clock::duration>(kCtrlClosePoll, until - Clock::now()));
  }
}

asio::awaitable<void> close_session(Session& s) {
  // The close of "ctrl" travels over the connection, so the connection must still be up while the
  // host confirms it.
  co_await close_ctrl(s);
  co_await webrtc::async_close(s.pc, asio::use_awaitable);
}

// The stop watcher: once the flag is up, "ctrl" is closed at once, without
// waiting for the session body to wind down first.
asio::awaitable<void> stop_and_close_ctrl(Session& s, StopFlag stop) {
  co_await stop_watcher(stop, s.options.stop_poll);
  co_await close_ctrl(s);
}

Result<std::shared_ptr<webrtc::PeerConnection>, std::string> default_peer_connection(asio::any_io_executor ex) {
  LUMAPHORE_TRY_VOID(webrtc::prepare_stack());
  return webrtc::create_peer_connection(std::move(ex), peer_connection_config(rtc_configuration()));
}

asio::awaitable<MediaResult> run_session(MediaSignaling& signaling, std::optional<SessionKey> key,
                                         FrameSink frame_sink, AudioSink audio_sink, ControlSink control_sink,
                                         std::uint64_t connect_timeout_secs, StopFlag stop,
                                         const MediaSessionOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  // Options may supply their own way of creating the connection; the default prepares the WebRTC
  // stack first.
  auto created = options.create_peer_connection ? options.create_peer_connection(ex) : default_peer_connection(ex);
  if (!created.ok()) co_return Err(MediaError(MediaError::WebRtc{created.error()}));

  Session s{signaling, std::move(key), std::move(frame_sink), std::move(audio_sink), std::move(control_sink),
            connect_timeout_secs, options, std::move(created).value(), ex, std::make_shared<ChannelSlot>(), nullptr,
            std::nullopt};
  MediaResult result;
  std::exception_ptr abandoned;
  try {
    auto first = co_await (watch_host_with_video(s) || stop_and_close_ctrl(s, stop));
    // When the stop watcher wins, the result keeps its default, a success: stopping on request is
    // not an error.
    if (first.index() == 0) result = std::get<0>(std::move(first));
  } catch (...) {
    // The caller dropped the session: close it all the same.
    abandoned = std::current_exception();
  }
  // After a cancellation the coroutine's next waits would throw at once; the reset is what lets
  // the closing steps below run to their end.
  co_await asio::this_coro::reset_cancellation_state();
  co_await close_session(s);
  // Rethrown only now, as a coroutine cannot await inside a catch block and closing has to come
  // first.
  if (abandoned) std::rethrow_exception(abandoned);
  co_return result;
}

}  // namespace

asio::awaitable<MediaResult> run_media_client_signaling(MediaSignaling& signaling,
                                                        std::optional<SessionKey> session_key, FrameSink frame_sink,
                                                        AudioSink audio_sink, ControlSink control_sink,
                                                        std::uint64_t connect_timeout_secs, StopFlag stop,
                                                        MediaSessionOptions options) {
  // Everything of the session, its handlers included, runs on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The spawned coroutine takes the options by reference; they stay alive because this frame waits
  // for it to finish. The caller resumes on its own executor, not on the strand.
  co_return co_await asio::co_spawn(
      strand,
      run_session(signaling, std::move(session_key), std::move(frame_sink), std::move(audio_sink),
                  std::move(control_sink), connect_timeout_secs, std::move(stop), options),
      asio::use_awaitable);
}

asio::awaitable<MediaResult> run_media_client_with_audio(std::string media_addr, SessionKey session_key,
                                                         FrameSink frame_sink, AudioSink audio_sink,
                                                         ControlSink control_sink, StopFlag stop,
                                                         MediaSessionOptions options) {
  // The stop flag also ends the opening of the signaling WebSocket.
  auto opened = co_await (SignalingClient::connect(ws_url(media_addr)) || stop_watcher(stop, options.stop_poll));
  // A stop before signaling is open ends as a success without a peer connection ever being
  // created.
  if (opened.index() == 1) co_return MediaResult{};
  auto client = std::get<0>(std::move(opened));
  if (!client.ok()) co_return Err(MediaError(MediaError::Signaling{client.error().to_string()}));
  auto signaling = MediaSignaling::client(std::move(client).value());
  co_return co_await run_media_client_signaling(signaling, std::move(session_key), std::move(frame_sink),
                                                std::move(audio_sink), std::move(control_sink),
                                                kLanConnectTimeoutSecs, std::move(stop), std::move(options));
}

asio::awaitable<MediaResult> run_media_client_cloud_with_audio(CloudSignalingConfig config, FrameSink frame_sink,
                                                               AudioSink audio_sink, ControlSink control_sink,
                                                               StopFlag stop, MediaSessionOptions options) {
  // The stop flag also ends the opening of the coordinator connection.
  auto opened = co_await (CloudSignalingAdapter::connect(std::move(config)) || stop_watcher(stop, options.stop_poll));
  // Same outcome as on the LAN path: a stop during the opening is a normal end.
  if (opened.index() == 1) co_return MediaResult{};
  auto adapter = std::get<0>(std::move(opened));
  if (!adapter.ok()) co_return Err(MediaError(MediaError::Signaling{adapter.error().to_string()}));
  auto signaling = MediaSignaling::cloud(std::move(adapter).value());
  // No session key on this path, so the answer carries no tag, and the longer time limit makes a
  // failed connection report NAT traversal.
  co_return co_await run_media_client_signaling(signaling, std::nullopt, std::move(frame_sink), std::move(audio_sink),
                                                std::move(control_sink), kCloudConnectTimeoutSecs, std::move(stop),
                                                std::move(options));
}

}  // namespace lumaphore::network
