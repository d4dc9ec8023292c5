#include "input/adoption.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/api.hpp"
#include "core/log.hpp"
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

// The longest a disconnect or a connect of the input calls is waited for
// beyond the session's own time-out.
constexpr std::chrono::seconds kSessionWaitMargin{5};
constexpr std::chrono::seconds kDisconnectWaitLimit{10};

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

// The sessions each video session adopted, so that its end closes them.
struct Adopted {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::weak_ptr<ControlLink>>> links;
};
Adopted& adopted() {
  static auto* a = new Adopted();
  return *a;
}

void remember_adopted(std::uint64_t generation, const SharedControlLink& link) {
  auto& a = adopted();
  std::lock_guard lock(a.mutex);
  std::erase_if(a.links, [](const auto& entry) { return entry.second.expired(); });
  a.links.emplace_back(generation, link);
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

// Waits for a disconnect of a session taken out of the slot.
void disconnect_taken(const SharedControlLink& link) {
  if (!link || link->closed()) return;
  auto done = spawn_on_input_runtime(link->disconnect());
  if (done.wait_for(kDisconnectWaitLimit) == std::future_status::ready) {
    try {
      done.get();
    } catch (...) {
    }
  } else {
    elog::warn(kLogTarget, "control session did not acknowledge its disconnect within {}s",
               kDisconnectWaitLimit.count());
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
  if (generation != current_generation()) {
    elog::debug(kLogTarget, "control channel of replaced video session {} not adopted", generation);
    return false;
  }

  auto clipboard = link->host_clipboard();
  if (runtime) {
    boost::asio::co_spawn(*runtime, forward_host_clipboard(std::move(clipboard)), boost::asio::detached);
  } else {
    elog::warn(kLogTarget, "no runtime for host clipboard forwarding");
  }

  push_cursor_frame(HostCursorFrame{});  // every cursor sink forgets the old cursor

  if (runtime) {
    boost::asio::co_spawn(*runtime, forward_host_cursor(link, link->host_cursor()), boost::asio::detached);
  } else {
    elog::warn(kLogTarget, "no runtime for host cursor forwarding");
  }

  // The replays are handed on now, before the session is stored, so any
  // later send reaches the session after them.
  if (runtime) {
    if (auto viewport = cached_viewport()) report_viewport_to(link, std::move(*viewport));
    if (auto preferences = cached_stream_preferences()) report_stream_preferences_to(link, std::move(*preferences));
  }

  remember_adopted(generation, link);
  if (!session_slot().store_adopted(link, generation, current_generation)) {
    elog::debug(kLogTarget, "control channel of replaced video session {} not adopted", generation);
    return false;
  }
  return true;
}

network::ControlSink control_sink_for(std::uint64_t generation, boost::asio::any_io_executor runtime) {
  return [generation, runtime](network::ControlSession session) {
    (void)adopt_control_channel(link_control_session(std::move(session)), generation, runtime);
  };
}

void video_session_ended(std::uint64_t generation) {
  std::vector<SharedControlLink> ended;
  {
    auto& a = adopted();
    std::lock_guard lock(a.mutex);
    std::erase_if(a.links, [&](const auto& entry) {
      if (entry.first != generation) return entry.second.expired();
      if (auto link = entry.second.lock()) ended.push_back(std::move(link));
      return true;
    });
  }
  for (auto& link : ended) link->close();
}

void set_websocket_session_factory(WebSocketSessionFactory factory) { websocket_factory.store(factory); }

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
  in::disconnect_taken(in::session_slot().take());
  return in::start_macos_capture_bridge();
}

Outcome<40> start_input_session(opt<text> addr) {
  const auto client =
      network::ControlClient::loopback_default().with_addr(addr ? std::string_view(*addr) : network::kDefaultControlAddr);
  auto* factory = in::websocket_factory.load();
  auto link = factory != nullptr ? factory(client.url, client.timeout)
                                 : in::open_websocket_control_session(client.url, client.timeout);
  auto connected = in::spawn_on_input_runtime(link->connect());
  if (connected.wait_for(client.timeout + in::kSessionWaitMargin) != std::future_status::ready)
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
