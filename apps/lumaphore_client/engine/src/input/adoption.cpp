#include "input/adoption.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/api.hpp"
#include "core/log.hpp"
#include "core/quitting.hpp"
#include "core/video_state.hpp"
#include "input/capture_bridge.hpp"
#include "input/input_runtime.hpp"
#include "input/network_link.hpp"
#include "input/sends.hpp"
#include "input/session_slot.hpp"
#include "lumaphore/network/client.hpp"

namespace lumaphore::engine::input {

namespace elog = lumaphore::engine::log;
namespace async = lumaphore::network::async;
using boundary::HostCursorFrame;

namespace {

// How long the end of a video session waits for its forwarders once the
// process quits, and how often a longer wait looks whether it does.
constexpr std::chrono::milliseconds kForwarderWaitAtQuit{1000};
constexpr std::chrono::milliseconds kQuitLookInterval{50};

template <class T>
struct SinkList {
  std::mutex mutex;
  std::vector<bridge::StreamSink<T>> sinks;

  void add_sink(bridge::StreamSink<T> sink) {
    std::lock_guard lock(mutex);
    sinks.push_back(std::move(sink));
  }
  void push(const T& item) {
    std::lock_guard lock(mutex);
    add_to_all(sinks, item);
  }
};

SinkList<HostCursorFrame>& cursor_sinks() {  // CURSOR_SINKS
  static auto* list = new SinkList<HostCursorFrame>();
  return *list;
}
SinkList<std::string>& clipboard_sinks() {  // CLIPBOARD_SINKS
  static auto* list = new SinkList<std::string>();
  return *list;
}

// The forwarders of one adopted session. They run on the input runtime,
// each on a strand of its own, never on the video session's runtime: a
// waiter there is resumed from other threads (the input thread answering
// the pointer opt-in, the session's sender closing its broadcast), which
// would then hold that runtime's executor while it is destroyed. The end
// of the video session cancels them and waits until they are done.
class Forwarders : public std::enable_shared_from_this<Forwarders> {
 public:
  // Starts `task` on a new strand of the input runtime, unless stop() came first.
  void spawn(boost::asio::awaitable<void> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    Started started{boost::asio::make_strand(input_runtime().get_executor()),
                    std::make_shared<boost::asio::cancellation_signal>()};
    ++running_;
    boost::asio::co_spawn(started.strand, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              started.signal->slot(),
                              [self = shared_from_this(), signal = started.signal](const std::exception_ptr&) {
                                self->finished();
                              }));
    started_.push_back(std::move(started));
  }

  // Refuses new forwarders and cancels the running ones, each on its own strand.
  void stop() {
    std::vector<Started> started;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      started = started_;
    }
    for (auto& one : started) {
      boost::asio::post(one.strand,
                        [signal = one.signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    }
  }

  // Runs `then` once no forwarder runs any more: now, or on the thread
  // where the last one finishes.
  void when_idle(std::function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      if (running_ > 0) {
        idle_callbacks_.push_back(std::move(then));
        return;
      }
    }
    then();
  }

  bool idle() const {
    std::lock_guard lock(mutex_);
    return running_ == 0;
  }

 private:
  struct Started {
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };

  void finished() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0) callbacks.swap(idle_callbacks_);
    }
    for (auto& then : callbacks) then();
  }

  mutable std::mutex mutex_;
  std::vector<std::function<void()>> idle_callbacks_;
  std::vector<Started> started_;
  int running_ = 0;
  bool stopped_ = false;
};

// The sessions each video session adopted and their forwarders, so that its
// end closes the one and finishes the other.
struct AdoptedEntry {
  std::uint64_t generation = 0;
  std::weak_ptr<ControlLink> link;
  std::shared_ptr<Forwarders> forwarders;
};
struct Adopted {
  std::mutex mutex;
  std::vector<AdoptedEntry> entries;
  // The newest video session that has ended: nothing adopts for it any more.
  std::uint64_t last_ended = 0;
};
Adopted& adopted() {
  static auto* a = new Adopted();
  return *a;
}

// Records `link` for video session `generation`; its forwarders, or none
// when that session has already ended.
std::shared_ptr<Forwarders> remember_adopted(std::uint64_t generation, const SharedControlLink& link) {
  auto& a = adopted();
  std::lock_guard lock(a.mutex);
  if (generation <= a.last_ended) return nullptr;
  std::erase_if(a.entries, [](const AdoptedEntry& e) { return e.link.expired() && e.forwarders->idle(); });
  auto forwarders = std::make_shared<Forwarders>();
  a.entries.push_back(AdoptedEntry{generation, link, forwarders});
  return forwarders;
}

std::atomic<WebSocketSessionFactory> websocket_factory{nullptr};

boost::asio::awaitable<void> forward_host_clipboard(async::BroadcastReceiver<std::string> receiver) {
  for (;;) {
    auto item = co_await receiver.recv();
    if (std::holds_alternative<async::Closed>(item)) co_return;
    if (auto* text = std::get_if<std::string>(&item)) clipboard_sinks().push(*text);
  }
}

boost::asio::awaitable<void> forward_host_cursor(SharedControlLink link,
                                                 async::BroadcastReceiver<HostEvent> receiver) {
  auto opted_in = co_await send_on_input_runtime(link, InputEvent{InputEvent::PointerOptIn{}});
  if (!opted_in.ok()) {
    elog::debug(kLogTarget, "pointer opt-in not sent: {}", opted_in.error());
    co_return;
  }
  for (;;) {
    auto item = co_await receiver.recv();
    if (std::holds_alternative<async::Closed>(item)) co_return;
    if (auto* event = std::get_if<HostEvent>(&item)) {
      if (auto frame = cursor_frame_of(*event)) push_cursor_frame(*frame);
    }
  }
}

boost::asio::awaitable<void> one_turn() { co_return; }

// What of an ended video session is still to finish: counted down by each
// part as it finishes; the last runs the caller's callback.
struct EndingParts {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t pending = 0;
  std::function<void()> then;

  void one_done() {
    std::function<void()> run;
    {
      std::lock_guard lock(mutex);
      if (--pending > 0) return;
      run = std::move(then);
    }
    cv.notify_all();
    if (run) run();
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, deadline, [this] { return pending == 0; });
  }
};

// A link's connect and disconnect run on the input runtime holding their
// own reference to it: a caller that stops waiting for them (a time-out) may
// drop its reference while they still run.
boost::asio::awaitable<ConnectAnswer> connect_holding(SharedControlLink link) { co_return co_await link->connect(); }
boost::asio::awaitable<void> disconnect_holding(SharedControlLink link) { co_await link->disconnect(); }

// Waits for a disconnect of a session taken out of the slot.
void disconnect_taken(const SharedControlLink& link) {
  if (!link || link->closed()) return;
  auto done = spawn_on_input_runtime(disconnect_holding(link));
  const auto limit = session_waits().disconnect;
  if (done.wait_for(limit) == std::future_status::ready) {
    try {
      done.get();
    } catch (...) {
    }
  } else {
    elog::warn(kLogTarget, "control session did not acknowledge its disconnect within {}s",
               std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
}

}  // namespace

std::optional<HostCursorFrame> cursor_frame_of(const HostEvent& event) {
  if (const auto* shape = event.get_if<protocol::CursorShape>()) {
    HostCursorFrame frame;
    frame.shape = boundary::HostCursorShape{static_cast<std::int64_t>(shape->id), shape->image, shape->width,
                                            shape->height, shape->hotspot_x, shape->hotspot_y};
    return frame;
  }
  if (const auto* position = event.get_if<HostEvent::CursorPosition>()) {
    HostCursorFrame frame;
    frame.position = boundary::HostCursorPosition{position->x / 65535.0, position->y / 65535.0, position->visible};
    return frame;
  }
  return std::nullopt;
}

void push_cursor_frame(const HostCursorFrame& frame) { cursor_sinks().push(frame); }

bool adopt_control_channel(SharedControlLink link, std::uint64_t generation,
                           std::optional<boost::asio::any_io_executor> runtime) {
  auto current_generation = [] { return video_state().session_generation(); };
  auto forwarders = generation == current_generation() ? remember_adopted(generation, link) : nullptr;
  if (!forwarders) {
    elog::debug(kLogTarget, "control channel of replaced video session {} not adopted", generation);
    return false;
  }

  auto clipboard = link->host_clipboard();
  if (runtime) {
    forwarders->spawn(forward_host_clipboard(std::move(clipboard)));
  } else {
    elog::warn(kLogTarget, "no runtime for host clipboard forwarding");
  }

  push_cursor_frame(HostCursorFrame{});  // every cursor sink forgets the old cursor

  if (runtime) {
    forwarders->spawn(forward_host_cursor(link, link->host_cursor()));
  } else {
    elog::warn(kLogTarget, "no runtime for host cursor forwarding");
  }

  // The replays are handed on now, before the session is stored, so any
  // later send reaches the session after them.
  if (runtime) {
    if (auto viewport = cached_viewport()) report_viewport_to(link, std::move(*viewport));
    if (auto preferences = cached_stream_preferences()) report_stream_preferences_to(link, std::move(*preferences));
  }

  // Then the key and pointer events sent while the channel was awaited.
  std::size_t waited = 0;
  const auto hand_on = [&waited](const SharedControlLink& adopted, InputEvent event) {
    ++waited;
    hand_on_waiting_event(adopted, std::move(event));
  };
  if (!session_slot().store_adopted(link, generation, current_generation, sends_clock_now(), hand_on)) {
    elog::debug(kLogTarget, "control channel of replaced video session {} not adopted", generation);
    return false;
  }
  if (waited > 0) elog::debug(kLogTarget, "{} input events sent before the control channel opened handed on", waited);
  return true;
}

network::ControlSink control_sink_for(std::uint64_t generation, boost::asio::any_io_executor runtime) {
  return [generation, runtime](network::ControlSession session) {
    (void)adopt_control_channel(link_control_session(std::move(session)), generation, runtime);
  };
}

bool video_session_ended(std::uint64_t generation, std::chrono::steady_clock::duration forwarder_limit,
                         std::function<void()> quiet) {
  std::vector<SharedControlLink> ended;
  std::vector<std::shared_ptr<Forwarders>> forwarders;
  {
    auto& a = adopted();
    std::lock_guard lock(a.mutex);
    a.last_ended = std::max(a.last_ended, generation);
    std::erase_if(a.entries, [&](const AdoptedEntry& e) {
      if (e.generation != generation) return e.link.expired() && e.forwarders->idle();
      if (auto link = e.link.lock()) ended.push_back(std::move(link));
      forwarders.push_back(e.forwarders);
      return true;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + forwarder_limit;
  auto parts = std::make_shared<EndingParts>();
  parts->pending = forwarders.size() + 1;  // each forwarder set, and one turn of the input thread
  parts->then = std::move(quiet);
  for (auto& link : ended) link->close();
  for (auto& f : forwarders) f->stop();
  for (auto& f : forwarders) f->when_idle([parts] { parts->one_done(); });
  // A send that passed its closed check before the close is handed to its
  // session within the same turn of the input thread (the session's worker
  // lives on the ending runtime): one more turn there and none is left.
  if (on_input_runtime()) {
    parts->one_done();
  } else {
    boost::asio::co_spawn(input_runtime(), one_turn(), [parts](const std::exception_ptr&) { parts->one_done(); });
  }
  // At quit the wait is shorter: the process's own bound (the shell's wait)
  // covers the whole tear-down.
  bool finished = false;
  const auto waited_from = std::chrono::steady_clock::now();
  for (;;) {
    auto limit_at = deadline;
    if (quitting::begun()) limit_at = std::min(limit_at, waited_from + kForwarderWaitAtQuit);
    finished = parts->wait_until(std::min(limit_at, std::chrono::steady_clock::now() + kQuitLookInterval));
    if (finished || std::chrono::steady_clock::now() >= limit_at) break;
  }
  if (!finished) {
    elog::error(kLogTarget, "host event forwarders of video session {} did not finish within {} ms", generation,
                std::chrono::duration_cast<std::chrono::milliseconds>(forwarder_limit).count());
  }
  return finished;
}

void set_websocket_session_factory(WebSocketSessionFactory factory) { websocket_factory.store(factory); }

bool end_input_for_quit(std::chrono::steady_clock::time_point deadline) {
  const bool capture_ended = stop_macos_capture_bridge(deadline);
  if (auto link = session_slot().take(); link && !link->closed()) {
    auto done = spawn_on_input_runtime(disconnect_holding(link));
    if (done.wait_until(deadline) != std::future_status::ready) {
      elog::warn(kLogTarget, "control session did not acknowledge its disconnect before the quit went on");
    }
  }
  return end_input_runtime(deadline) && capture_ended;
}

}  // namespace lumaphore::engine::input

// ---- engine API functions ----
namespace lumaphore::engine::api {

namespace in = lumaphore::engine::input;

void host_clipboard_stream(stream<text> sink) { in::clipboard_sinks().add_sink(std::move(sink)); }

void host_cursor_stream(stream<HostCursorFrame> sink) { in::cursor_sinks().add_sink(std::move(sink)); }

boolean is_input_session_connected() {
  auto link = in::session_slot().copy();
  return link && !link->closed() && link->is_connected();
}

Outcome<39> start_channel_input_session() {
  if (quitting::begun()) return Err{std::string(quitting::kRefusal)};
  // Key and pointer events wait for the channel session from now on.
  in::disconnect_taken(in::session_slot().take_and_await());
  return in::start_macos_capture_bridge();
}

Outcome<40> start_input_session(opt<text> addr) {
  if (quitting::begun()) return Err{std::string(quitting::kRefusal)};
  const auto client =
      network::ControlClient::loopback_default().with_addr(addr ? std::string_view(*addr) : network::kDefaultControlAddr);
  auto* factory = in::websocket_factory.load();
  auto link = factory != nullptr ? factory(client.url, client.timeout)
                                 : in::open_websocket_control_session(client.url, client.timeout);
  auto connected = in::spawn_on_input_runtime(in::connect_holding(link));
  const auto limit = in::session_waits().connect.value_or(client.timeout + in::kConnectWaitMargin);
  if (connected.wait_for(limit) != std::future_status::ready)
    return Err{std::string("connect timed out")};
  auto outcome = connected.get();
  if (!outcome.ok()) return Err{std::move(outcome).error()};
  in::session_slot().store(std::move(link));
  return in::start_macos_capture_bridge();
}

Outcome<42> stop_input_session() {
  in::stop_macos_capture_bridge();
  in::clear_viewport_cache();
  in::disconnect_taken(in::session_slot().take());
  return {};
}

}  // namespace lumaphore::engine::api
