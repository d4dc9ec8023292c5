/*
 * Runs a self-contained test environment on loopback: a coordinator, a signaling server and two
 * test hosts, with one front port for the first two. DevStack::start builds it on the caller's
 * thread, then starts a thread that runs the coroutines and session timers. A connection to the
 * front port passes through route; a session grant leads to accept_lan for a local host or to
 * serve_relayed for a relayed one, and both call serve. From there tick drives the session until
 * finish ends it. Keys and counters cross threads under each Host's mutex, while the running
 * session belongs to the loop's thread.
 */
#include "lumaphore/dev_stack/dev_stack.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "host_feeds.hpp"
#include "lumaphore/fake_signaling/fake_signaling_server.hpp"
#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/identity/json_record.hpp"
#include "lumaphore/identity/uuid.hpp"
#include "lumaphore/network/cloud_signaling.hpp"
#include "lumaphore/network/lan_auth.hpp"
#include "lumaphore/network/media.hpp"
#include "lumaphore/network/rtc_config.hpp"
#include "lumaphore/network/wire.hpp"
#include "lumaphore/protocol/ime.hpp"
#include "lumaphore/protocol/input.hpp"
#include "lumaphore/test_host/signaling_host.hpp"
#include "lumaphore/test_host/test_host.hpp"
#include "lumaphore/tools/fake_coordinator.hpp"
#include "lumaphore/webrtc/local_addresses.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"
#include "picture.hpp"
#include "state_file.hpp"

namespace lumaphore::dev_stack {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// The first line of a request routed by the front door is read whole; one
// longer than this is refused.
constexpr std::size_t kMaxRequestLineBytes = 8192;
// Each direction of a routed connection has its own buffer of this size, so one connection holds
// 32768 bytes while both pipes run.
constexpr std::size_t kPipeChunkBytes = 16384;
// One audio packet goes out per tick and the tone counts 100 packets as 2 s, so this interval and
// the packet length have to change together. The two tick counts below depend on it as well.
constexpr auto kTick = 20ms;
constexpr std::uint64_t kCursorEveryTicks = 100;    // 2 s
constexpr std::uint64_t kConnectWithinTicks = 3000;  // 60 s

// The choice is made once, on the first call: a logger already registered under this name is used,
// otherwise the default one is cloned and shares its sinks. Registering a logger later has no
// effect.
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = [] {
    auto existing = spdlog::get("lumaphore_dev_stack");
    return existing ? existing : spdlog::default_logger()->clone("lumaphore_dev_stack");
  }();
  return logger;
}

// Copies one direction until a read or a write fails. End of stream arrives as an error too, so an
// ordinary close also ends the loop. Both sockets are references and have to outlive the
// coroutine, which holds because route awaits the pipes in its own frame.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buffer(kPipeChunkBytes);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Sends all `n` bytes before the next read, so the buffer isn't overwritten while in use, and
    // a slow receiver holds back the sender.
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
}

// The host's addresses for ICE: loopback, and the machine's own addresses
// where it has any, so a viewer gathering on either reaches it.
webrtc::PeerConnectionConfig host_config() {
  webrtc::PeerConnectionConfig config;
  network::IceOverrides overrides;
  config.rtc = network::rtc_configuration(overrides, [](std::string_view name) -> std::optional<std::string> {
    if (name == "STUN_URLS") return std::string();  // nothing leaves the machine
    return std::nullopt;
  });
  webrtc::LocalAddressPolicy policy;
  policy.accept_local_address = network::accept_local_address;
  auto addresses = webrtc::gathering_addresses(policy, webrtc::system_interface_addresses());
  // Added without asking the policy, so loopback is in the list even on a machine where no
  // interface address passes.
  addresses.push_back(asio::ip::make_address("127.0.0.1"));
  config.addresses.local_addresses = std::move(addresses);
  return config;
}

bool connection_failed(test_host::TestHost& host) {
  auto& pc = host.connection();
  return pc.ice_connection_state() == webrtc::IceConnectionState::Failed ||
         pc.connection_state() == webrtc::PeerConnectionState::Failed;
}

// Hosts of the stack sign nothing; their listed key is only shaped right.
std::string random_public_key() {
  std::array<std::uint8_t, 32> bytes{};
  identity::secure_random(bytes);
  return identity::base64_standard(bytes);
}

}  // namespace

// One media session of a host: its peer, its signaling and the timer that
// feeds the tone and the cursor shapes.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(asio::io_context& io) : ticker(io) {}
  std::shared_ptr<test_host::TestHost> host;
  std::optional<test_host::HostSignaling> signaling;
  asio::steady_timer ticker;
  std::uint64_t ticks = 0;
  std::uint64_t audio_packets = 0;
  int cursor = 0;
  bool ctrl_was_open = false;
  // With a control channel delay: when "ctrl" is due (set once the
  // connection is up), and whether it has been created.
  std::optional<std::chrono::steady_clock::time_point> ctrl_due;
  bool ctrl_created = false;
  bool ended = false;

  // Ends the session; `closed` runs once its connection is torn down.
  void end(std::function<void()> closed) {
    // A second call returns without running `closed`, so a caller that counts on the callback has
    // to test `ended` first, as finish does; otherwise its count of closing sessions would not
    // come down again.
    if (ended) return;
    ended = true;
    // The cancelled wait completes with an error, and a handler that was already queued with
    // success finds `ended` set. In both cases tick returns without arming the timer again.
    ticker.cancel();
    if (signaling) signaling->stop();
    // The callback owns a reference to the session, which keeps the peer and its signaling alive
    // through the teardown after finish has dropped `current`. shared_from_this needs a shared_ptr
    // to exist already; serve creates the session with make_shared.
    host->close([keep = shared_from_this(), closed = std::move(closed)] { closed(); });
  }
};

// One listed host. add_host fills `info`, `captions` and `control_addr` before the loop's thread
// starts, and they aren't reassigned, so other threads read them without the mutex. Coroutines and
// callbacks keep a reference to the Host, so it lives behind a unique_ptr and stays in place when
// the vector grows.
struct Host {
  DevHostInfo info;
  std::shared_ptr<PictureCaptions> captions;
  std::optional<tcp::acceptor> acceptor;  // local-network hosts
  std::string control_addr;

  mutable std::mutex mutex;  // guards the five below
  // Empty until the first grant. It isn't cleared after use, so the same key serves repeated
  // connections until the next grant replaces it.
  std::optional<network::SessionKey> key;
  std::deque<std::string> keys;
  // Counts sessions that were started, whether or not a viewer's channels opened; one whose media
  // could not be created isn't counted.
  std::uint64_t sessions = 0;
  bool serving = false;      // `current` is set
  std::size_t closing = 0;  // ended sessions whose connection is still being torn down

  std::shared_ptr<Session> current;  // the event loop's thread only
};

// Members are destroyed in reverse order of declaration, so `io` outlives the acceptors, hosts and
// signaling server that were built on it. Keep it declared ahead of them.
struct DevStack::Impl {
  DevStackOptions options;
  asio::io_context io;
  std::optional<tools::FakeCoordinator> coordinator;
  std::optional<fake_signaling::FakeSignalingServer> signaling;
  std::optional<tcp::acceptor> front;
  std::string base_url;
  std::vector<DevHostInfo> infos;
  std::vector<std::unique_ptr<Host>> hosts;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> input_log{nullptr, &std::fclose};  // the event loop's thread only
  std::thread thread;

  // Searches without a lock. start fills `hosts` before it installs the grant callback and starts
  // the loop's thread, and the list then stays unchanged until destruction. An unknown id gives
  // null, which callers have to check.
  Host* find(const std::string& id) {
    for (auto& h : hosts) {
      if (h->info.device_id == id) return h.get();
    }
    return nullptr;
  }

  // Picks the upstream once, from the connection's first line, then copies bytes both ways without
  // reading them, so later requests on the same connection go to the same server. "GET
  // /signal?x=1" goes to the signaling server, while "POST /signal" goes to the coordinator.
  asio::awaitable<void> route(tcp::socket client) {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(head, kMaxRequestLineBytes), "\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const bool signal = head.starts_with("GET /signal");
    const std::uint16_t port = signal ? signaling->port() : coordinator->port();
    tcp::socket upstream(io);
    auto [cec] = co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                 asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    // Sends everything read so far, which may run past the first line into headers or a body.
    // Sending the line alone would lose those bytes, because the pipes see only what arrives on
    // the socket afterwards.
    auto [wec, written] = co_await asio::async_write(upstream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    // Completes when the first pipe ends and cancels the other, so a close on either side takes
    // down the pair. Waiting for both could leave one blocked on a peer that stays silent.
    co_await (pipe(client, upstream) || pipe(upstream, client));
    boost::system::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }

  asio::awaitable<void> accept_front() {
    for (;;) {
      auto [ec, socket] = co_await front->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Closing the acceptor fails the pending accept, and the closed state tells this apart
        // from a single connection that failed, after which accepting goes on.
        if (!front->is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, route(std::move(socket)), asio::detached);
    }
  }

  void on_input(Host& h, const std::shared_ptr<Session>& s, const std::string& channel,
                const test_host::TestHost::Bytes& bytes) {
    // Written before the decode check below, so a frame that isn't an input event still leaves a
    // line. The flush lets another process follow the log while the stack runs.
    if (input_log) {
      const std::string line = input_log_line(h.info.name, channel, bytes) + "\n";
      std::fwrite(line.data(), 1, line.size(), input_log.get());
      std::fflush(input_log.get());
    }
    auto event = network::wire::decode_input_event_frame(bytes);
    if (!event) return;
    // The log and the caption use `name` before it is moved into the queue, so the move has to
    // stay last. The mutex is needed for the queue alone, which keys_received reads from other
    // threads.
    auto record = [&](std::string name) {
      log()->info("{}: key {}", h.info.name, name);
      h.captions->key(name);
      std::lock_guard lock(h.mutex);
      h.keys.push_back(std::move(name));
      while (h.keys.size() > kKeptKeyNames) h.keys.pop_front();
    };
    if (const auto* key = event->get_if<protocol::ScanCodeEvent>()) {
      // Releases are skipped, so a press and its release give one name, while a held key that
      // repeats its Down event gives one name per repeat.
      if (key->direction == protocol::KeyDirection::Down) record(key_name(*key));
    } else if (const auto* text = event->get_if<protocol::InputEvent::InsertText>()) {
      record(caption_text(text->text, 16));
    } else if (const auto* mouse = event->get_if<protocol::MouseEvent>()) {
      // Moves and scrolls are handled like presses here: the coordinates are sent back to the
      // viewer as the host's cursor position, and the flag tells the caption whether a button went
      // down.
      h.captions->pointer(mouse->x, mouse->y, mouse->kind == protocol::MouseKind::Down);
      (void)s->host->send_host_event(protocol::HostEvent{protocol::HostEvent::CursorPosition{mouse->x, mouse->y, true}},
                                     true);
    } else if (const auto* clip = event->get_if<protocol::InputEvent::Clipboard>()) {
      h.captions->clipboard(clip->text);
      (void)s->host->send_host_event(protocol::HostEvent{protocol::HostEvent::Clipboard{clip->text}});
    }
  }

  // Arms the timer for one step; the handler calls tick again at its end, so a path that returns
  // early stops the chain. The handler's shared_ptr keeps the session alive between steps. The
  // next wait begins after the step's work, so ticks are at least 20 ms apart and limits counted
  // in ticks may take slightly longer in real time.
  void tick(Host& h, std::shared_ptr<Session> s) {
    s->ticker.expires_after(kTick);
    s->ticker.async_wait([this, &h, s](boost::system::error_code ec) {
      if (ec || s->ended) return;
      ++s->ticks;
      // An open audio channel is taken as the sign that the connection is up. The packet index
      // advances only when a packet is handed over, so a viewer hears the tone from packet 0,
      // which is the start of a beep.
      const bool up = s->host->channel_open("audio");
      if (up) (void)s->host->send_audio(tone_packet(s->audio_packets++));
      if (options.ctrl_delay.count() > 0 && up && !s->ctrl_created) {
        const auto now = std::chrono::steady_clock::now();
        // The delay runs from the first tick with audio open, not from the start of the session.
        // With a delay of 500 ms the channel is created on the first tick at least 500 ms after
        // that one.
        if (!s->ctrl_due) s->ctrl_due = now + options.ctrl_delay;
        if (now >= *s->ctrl_due) {
          s->ctrl_created = true;
          s->host->open_ctrl_channel();
        }
      }
      const bool ctrl = s->host->channel_open("ctrl");
      // A shape goes out on the first tick with the channel open, then whenever the tick count is
      // a multiple of 100. If the channel opens at tick 130, shapes follow at ticks 130, 200 and
      // 300.
      if (ctrl && (!s->ctrl_was_open || s->ticks % kCursorEveryTicks == 0)) {
        (void)s->host->send_host_event(protocol::HostEvent{cursor_shape(s->cursor++)});
      }
      if (ctrl && !s->ctrl_was_open) h.captions->session("CONNECTED");
      if (s->ctrl_was_open && !ctrl) {
        log()->info("{}: the viewer left", h.info.name);
        return finish(h, s);
      }
      // A viewer that vanished (killed, or its network gone) closes nothing:
      // its connection falls silent until the stack reports it failed.
      if (connection_failed(*s->host)) {
        log()->info("{}: the viewer vanished", h.info.name);
        return finish(h, s);
      }
      // Updated after the checks above, which compare this tick with the previous one. Set
      // earlier, it would suppress the CONNECTED caption and hold the first cursor shape back to
      // the next multiple of 100. Once true it stays true, so the connect limit below no longer
      // applies.
      s->ctrl_was_open = s->ctrl_was_open || ctrl;
      // The comparison is strict, so a session whose ctrl channel hasn't opened ends on tick 3001.
      if (!s->ctrl_was_open && s->ticks > kConnectWithinTicks) {
        log()->info("{}: no viewer connected in time", h.info.name);
        return finish(h, s);
      }
      tick(h, s);
    });
  }

  // May be reached several times for one session: from tick, from the end of its signaling, from a
  // newer session in serve and from the destructor. The `ended` test lets the teardown start once,
  // and the comparison with `current` keeps a late call for a replaced session from marking the
  // newer one as not serving. Call it on the loop's thread.
  void finish(Host& h, const std::shared_ptr<Session>& s) {
    if (!s->ended) {
      {
        std::lock_guard lock(h.mutex);
        // Raised before `serving` falls, so a reader who sees `serving` false and then asks for
        // `closing` finds this session counted until its teardown is done. The lock is released
        // before end is called, because the callback takes the same non-recursive mutex.
        ++h.closing;
      }
      s->end([&h] {
        std::lock_guard lock(h.mutex);
        --h.closing;
      });
    }
    if (h.current == s) {
      // `s` may be a reference to `current` itself, as in the calls from serve and the destructor.
      // It is empty after this reset, so nothing below may use it.
      h.current.reset();
      {
        std::lock_guard lock(h.mutex);
        h.serving = false;
      }
      h.captions->session("WAITING");
    }
  }

  // Starts serving one viewer on `transport`, ending the host's earlier session.
  void serve(Host& h, network::MediaSignaling transport, test_host::HostSignalingOptions signaling_options) {
    // The new session is built before the earlier one is ended. If its media cannot be created,
    // the function returns early and a viewer already being served keeps the session.
    auto s = std::make_shared<Session>(io);
    {
      CaptionScope scope(h.captions);
      test_host::TestHostOptions host_options{host_config(), {}};
      host_options.sender.width = options.width;
      host_options.sender.height = options.height;
      host_options.sender.framerate = options.fps;
      host_options.sender.full_motion = options.full_motion;
      host_options.sender.bitrate_kbps = host_bitrate_kbps(options.width, options.height, options.fps);
      // As a real host does, so the viewer's statistics show input to picture.
      host_options.mark_latency = true;
      // tick opens the channel under the same condition, so the two tests have to change together.
      host_options.ctrl_later = options.ctrl_delay.count() > 0;
      auto created = test_host::TestHost::create(io.get_executor(), host_options);
      if (!created.ok()) {
        log()->error("{}: could not start its media: {}", h.info.name, created.error());
        return;
      }
      s->host = std::move(created).value();
    }
    // The session owns the host and the host keeps this callback, so capturing a shared_ptr would
    // form a cycle that keeps both alive. A message that arrives after the session is gone is
    // dropped.
    std::weak_ptr<Session> weak = s;
    s->host->on_message([this, &h, weak](const std::string& channel, const test_host::TestHost::Bytes& bytes) {
      if (auto session = weak.lock()) on_input(h, session, channel, bytes);
    });
    s->signaling.emplace(s->host, std::move(transport), std::move(signaling_options));
    // There is no suspension point between ending the old session and setting the new one, so
    // other handlers on the loop don't run in between and find the host without a session.
    if (h.current) finish(h, h.current);
    h.current = s;
    {
      std::lock_guard lock(h.mutex);
      ++h.sessions;
      h.serving = true;
    }
    h.captions->session("CONNECTING");
    log()->info("{}: serving a viewer", h.info.name);
    // When run returns, the signaling is over and the session ends with it. co_spawn keeps the
    // lambda, so its copy of `s` holds the signaling object in place while run is suspended inside
    // it.
    asio::co_spawn(
        io,
        [this, &h, s]() -> asio::awaitable<void> {
          co_await s->signaling->run();
          finish(h, s);
        },
        asio::detached);
    tick(h, s);
  }

  asio::awaitable<void> accept_lan(Host& h) {
    for (;;) {
      auto signaling_host = co_await test_host::accept_signaling(*h.acceptor);
      if (!signaling_host.ok()) {
        if (!h.acceptor->is_open()) co_return;
        continue;
      }
      std::optional<network::SessionKey> key;
      {
        // Read after the connection was accepted, so a grant made while the loop was waiting is
        // taken into account. The copy lets the lock go before serve, which locks the same mutex.
        std::lock_guard lock(h.mutex);
        key = h.key;
      }
      // Without a grant nobody holds a key this host accepts.
      if (!key) key = network::SessionKey::generate();
      // serve returns without waiting for the session to finish, so the loop goes straight back to
      // accepting, and the next connection replaces the viewer being served.
      serve(h, network::MediaSignaling::host(std::move(signaling_host).value()),
            test_host::HostSignalingOptions{key, test_host::AuthFault::None});
    }
  }

  asio::awaitable<void> serve_relayed(Host& h, network::Uuid viewer) {
    auto tokens = coordinator->sign_in(options.account);
    // The host signals with the access token alone; a refresh token nobody
    // holds would only pile up in the kept state.
    coordinator->revoke_refresh_token(tokens.refresh_token);
    // The parsed id is dereferenced without a check because add_host made it with random_uuid.
    // `base_url` is the stack's own front port, so this connection passes through route.
    network::CloudSignalingConfig config{base_url, std::move(tokens.access_token),
                                         *network::Uuid::parse(h.info.device_id), viewer, std::nullopt, {}, {}};
    auto adapter = co_await network::CloudSignalingAdapter::connect(std::move(config));
    if (!adapter.ok()) {
      log()->error("{}: could not reach the coordinator's signaling: {}", h.info.name, adapter.error().to_string());
      co_return;
    }
    serve(h, network::MediaSignaling::cloud(std::move(adapter).value()), test_host::HostSignalingOptions{});
  }

  // Runs on the coordinator's thread, under its lock.
  std::optional<nlohmann::json> grant(const std::string& from, const std::string& to) {
    Host* h = find(to);
    // No value means that the id isn't one of the stack's hosts. That is distinct from the
    // "denied" answer below, given when the viewer's own id isn't a UUID.
    if (h == nullptr) return std::nullopt;
    if (!h->info.relayed) {
      // The viewer gets the new key as hex, and accept_lan passes the stored copy to the
      // signaling. For connections accepted from now on, the key of an earlier grant no longer
      // matches.
      auto key = network::SessionKey::generate();
      {
        std::lock_guard lock(h->mutex);
        h->key = key;
      }
      return nlohmann::json{{"status", "approved"},
                            {"control_addr", h->control_addr},
                            {"media_addr", h->control_addr},
                            {"session_key", key.to_hex()}};
    }
    auto viewer = network::Uuid::parse(from);
    if (!viewer.ok()) return nlohmann::json{{"status", "denied"}};
    // Queued rather than run here, because serve_relayed calls back into the coordinator, whose
    // lock is held, and serve touches `current`, which belongs to the loop's thread. The approval
    // may therefore reach the viewer before the host has connected to signaling.
    asio::co_spawn(io, serve_relayed(*h, *viewer), asio::detached);
    return nlohmann::json{{"status", "approved"}, {"control_addr", h->control_addr}};
  }

  void add_host(std::string name, bool relayed) {
    auto h = std::make_unique<Host>();
    h->info = DevHostInfo{identity::random_uuid().to_string(), std::move(name), relayed};
    h->captions = std::make_shared<PictureCaptions>(caption_text(h->info.name, 32) +
                                                    (relayed ? " (RELAYED)" : " (LOCAL NETWORK)"));
    if (!relayed) {
      // Port 0 lets the system pick a free port, which the next line reads back. This constructor
      // also starts listening, so a viewer can connect before accept_lan first runs.
      h->acceptor.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      h->control_addr = fmt::format("127.0.0.1:{}", h->acceptor->local_endpoint().port());
    } else {
      // A relayed host opens no acceptor; this address only fills the field in the grant's answer.
      h->control_addr = "127.0.0.1:9848";
    }
    coordinator->add_device(options.account, {{"id", h->info.device_id},
                                              {"display_name", h->info.name},
                                              {"platform", "macos"},
                                              {"public_key", random_public_key()},
                                              {"role", "host"},
                                              {"last_seen_at", nullptr},
                                              {"online", true}});
    infos.push_back(h->info);
    hosts.push_back(std::move(h));
  }

  // Reads the state file into the coordinator; a file that cannot be used
  // is set aside and the coordinator keeps its fresh state.
  void restore_state() {
    std::optional<std::string> problem;
    auto text = read_state_file(options.state_file);
    if (!text.ok()) {
      problem = text.error();
    } else if (*text) {
      // The texts of both errors name the rule broken, never the file's content.
      auto saved = identity::parse_strict(**text);
      if (!saved.ok()) {
        problem = "is not JSON (" + saved.error().message + ")";
      } else if (auto restored = coordinator->restore_state(*saved); !restored.ok()) {
        problem = "is not a saved state (" + restored.error() + ")";
      }
    }
    // No problem is set in two cases: the state was restored, or there was no text to read. The
    // log line is written for the first alone.
    if (!problem) {
      if (*text) log()->info("state read from {}", options.state_file);
      return;
    }
    auto aside = set_state_file_aside(options.state_file);
    log()->warn("the state file {} {}; {}; starting without it", options.state_file, *problem,
                aside.ok() ? "set aside as " + *aside : "could not set it aside: " + aside.error());
  }

  // The coordinator's state without the test hosts, which each start lists
  // afresh.
  std::string state_text(nlohmann::json saved) const {
    // `saved` is a copy, so erasing from it leaves the coordinator's own state untouched. The
    // filter goes by `infos`, so start adds both hosts before the first save; a host missing there
    // would be written to the file.
    auto& devices = saved["devices"];
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [this](const nlohmann::json& d) {
                                   return std::any_of(infos.begin(), infos.end(), [&](const DevHostInfo& h) {
                                     return d["device"]["id"] == h.device_id;
                                   });
                                 }),
                  devices.end());
    return saved.dump();
  }

  ~Impl() {
    // There is no thread when start failed before launching it, and then no loop is running that
    // would have to be stopped.
    if (thread.joinable()) {
      // Posted because `current` and the acceptors are used on the loop's thread. Closing the
      // acceptors also makes the accept coroutines return, since they test is_open after a failed
      // accept.
      asio::post(io, [this] {
        boost::system::error_code ignored;
        if (front) front->close(ignored);
        for (auto& h : hosts) {
          if (h->acceptor) h->acceptor->close(ignored);
          if (h->current) finish(*h, h->current);
        }
      });
      // Gives the peers a moment to close before the loop stops.
      std::this_thread::sleep_for(300ms);
      io.stop();
      thread.join();
    }
    hosts.clear();
    signaling.reset();
    coordinator.reset();
  }
};

// The order of the steps matters: the saved state is restored first, the hosts are added on top of
// it, callbacks that read the host list are installed next, and the thread comes last. A failure
// on the way returns an error text, and the partly built Impl is destroyed with its unique_ptr.
Result<std::unique_ptr<DevStack>, std::string> DevStack::start(DevStackOptions options) {
  if (auto prepared = webrtc::prepare_stack(); !prepared.ok()) return Err("media stack: " + prepared.error());
  LUMAPHORE_TRY_VOID(install_picture_hook());
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!options.input_log.empty()) {
    // Mode "w" empties an existing file, so the log covers a single run; with glibc, "e" closes
    // the descriptor in programs started through exec.
    impl->input_log.reset(std::fopen(options.input_log.c_str(), "we"));
    if (!impl->input_log) return Err("cannot write the input log " + options.input_log);
  }
  try {
    impl->coordinator.emplace();
    impl->coordinator->set_single_account(options.account);
    impl->coordinator->set_pairing_approval(options.pairing_approves_after);
    impl->signaling.emplace(impl->io);
    impl->front.emplace(impl->io);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    impl->front->open(endpoint.protocol());
    // Lets a restarted stack bind the same port while connections of the previous run are still in
    // TIME_WAIT.
    impl->front->set_option(tcp::acceptor::reuse_address(true));
    impl->front->bind(endpoint);
    impl->front->listen();
  } catch (const boost::system::system_error& e) {
    return Err(fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port, e.code().message()));
  }
  // The port is read from the socket because `options.port` may be 0, in which case the system has
  // chosen one.
  impl->base_url = fmt::format("http://127.0.0.1:{}", impl->front->local_endpoint().port());
  if (!options.state_file.empty()) impl->restore_state();
  impl->add_host("Studio desktop", false);
  impl->add_host("Remote workstation", true);
  // Stays valid when `impl` is moved into the DevStack below, because the move passes on the
  // pointer and leaves the Impl where it is.
  Impl* raw = impl.get();
  if (!options.state_file.empty()) {
    // Written once now, so a file that cannot be written shows at the start.
    if (auto saved = write_state_file(options.state_file, impl->state_text(impl->coordinator->saved_state()));
        !saved.ok()) {
      return Err(fmt::format("cannot keep the state in {}: {}", options.state_file, saved.error()));
    }
    // Once the stack is being used, a failed save is logged and the run continues, whereas the
    // first save above makes start fail.
    impl->coordinator->on_state_change([raw](const nlohmann::json& state) {
      if (auto saved = write_state_file(raw->options.state_file, raw->state_text(state)); !saved.ok()) {
        log()->warn("could not save the state to {}: {}", raw->options.state_file, saved.error());
      }
    });
  }
  impl->coordinator->set_session_grants(
      [raw](const std::string& from, const std::string& to) { return raw->grant(from, to); });
  // The coroutines are only queued here; they begin once the thread below calls run.
  asio::co_spawn(impl->io, impl->accept_front(), asio::detached);
  for (auto& h : impl->hosts) {
    if (h->acceptor) asio::co_spawn(impl->io, impl->accept_lan(*h), asio::detached);
  }
  impl->thread = std::thread([raw] {
    // Keeps run from returning while no work is pending, so the thread lasts until the destructor
    // calls stop.
    auto guard = asio::make_work_guard(raw->io);
    raw->io.run();
  });
  return std::unique_ptr<DevStack>(new DevStack(std::move(impl)));
}

// Builds one tab-separated line without a line end, which on_input adds. Pressing scan code 0x1e
// without modifiers on "ctrl" gives the fields: Studio desktop, ctrl, key, 1e, down, 0.
std::string input_log_line(const std::string& host, const std::string& channel, const std::vector<std::uint8_t>& frame) {
  std::string line = host + "\t" + channel + "\t";
  auto event = network::wire::decode_input_event_frame(frame);
  if (!event) return line + "other\tundecodable";
  if (const auto* key = event->get_if<protocol::ScanCodeEvent>()) {
    return line + fmt::format("key\t{:x}\t{}\t{}", key->scan,
                              key->direction == protocol::KeyDirection::Down ? "down" : "up", key->modifiers);
  }
  if (const auto* mouse = event->get_if<protocol::MouseEvent>()) {
    static constexpr const char* kKinds[] = {"move", "down", "up", "scroll"};
    static constexpr const char* kButtons[] = {"left", "right", "middle"};
    // The name tables are indexed by the enum's numeric value and so have to follow its order. A
    // value beyond a table is written as "?" instead of reading past its end.
    const auto kind = static_cast<std::size_t>(mouse->kind);
    const auto button = static_cast<std::size_t>(mouse->button);
    return line + fmt::format("mouse\t{}\t{}\t{}\t{}\t{}\t{}", kind < 4 ? kKinds[kind] : "?", mouse->x, mouse->y,
                              button < 3 ? kButtons[button] : "?", mouse->scroll_x, mouse->scroll_y);
  }
  if (const auto* ime = event->get_if<protocol::ImeCommand>()) {
    if (const auto* to = std::get_if<protocol::ImeCommand::SwitchTo>(&ime->value)) {
      return line + fmt::format("ime\tset\t{}", protocol::lower_name(to->layout));
    }
    // A command that is neither SwitchTo nor Toggle is written as "cycle", so a further kind would
    // need its own branch.
    return line + (std::holds_alternative<protocol::ImeCommand::Toggle>(ime->value) ? "ime\ttoggle" : "ime\tcycle");
  }
  // Inserted text and clipboard events end up here too. The line holds the index of the variant's
  // alternative, not the content, and that number changes if the alternatives are reordered.
  return line + "other\t" + std::to_string(event->value.index());
}

DevStack::DevStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it.
DevStack::~DevStack() = default;

std::string DevStack::base_url() const { return impl_->base_url; }
// The list is complete before start returns and isn't changed afterwards, so the reference can be
// read without a lock.
const std::vector<DevHostInfo>& DevStack::hosts() const { return impl_->infos; }
tools::FakeCoordinator& DevStack::coordinator() { return *impl_->coordinator; }

// Returns a copy made under the lock, oldest name first and no longer than kKeptKeyNames. An
// unknown id gives an empty list, just like a host that has received no key.
std::vector<std::string> DevStack::keys_received(const std::string& device_id) const {
  Host* h = impl_->find(device_id);
  if (h == nullptr) return {};
  std::lock_guard lock(h->mutex);
  return {h->keys.begin(), h->keys.end()};
}

std::uint64_t DevStack::sessions_served(const std::string& device_id) const {
  Host* h = impl_->find(device_id);
  if (h == nullptr) return 0;
  std::lock_guard lock(h->mutex);
  return h->sessions;
}

// Becomes true as soon as serve has started a session, before the viewer's channels are open, so
// it doesn't prove that a viewer is connected.
bool DevStack::serving(const std::string& device_id) const {
  Host* h = impl_->find(device_id);
  if (h == nullptr) return false;
  std::lock_guard lock(h->mutex);
  return h->serving;
}

// Can exceed one when viewers replace each other faster than their connections are torn down.
std::size_t DevStack::sessions_closing(const std::string& device_id) const {
  Host* h = impl_->find(device_id);
  if (h == nullptr) return 0;
  std::lock_guard lock(h->mutex);
  return h->closing;
}

// Scales 4000 kbps with the pixel rate and never goes below it. 1920x1080 at 60 is 4.5 times the
// base rate and gives 18000; 640x480 at 30 stays at 4000.
unsigned host_bitrate_kbps(int width, int height, int fps) {
  constexpr double kBase = 1280.0 * 720.0 * 30.0;
  // Converting the width first makes the whole product a double, so a large size cannot overflow
  // an int.
  const double rate = static_cast<double>(width) * height * fps;
  return rate <= kBase ? 4000u : static_cast<unsigned>(4000.0 * rate / kBase);
}

namespace {

// A whole number from `min` to `max`, all of `text`.
std::optional<long> whole_number(std::string_view text, long min, long max) {
  long value = 0;
  // from_chars accepts neither leading spaces nor a plus sign and reports a number too large for
  // long as an error. The end test refuses trailing text, so "80" passes while "80x" and an empty
  // text do not.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

// Writes into `options` while reading: fields not mentioned keep the caller's values, a repeated
// argument takes its last value, and after an error the arguments before it remain applied.
Result<void, std::string> parse_arguments(int argc, const char* const* argv, DevStackOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Handled ahead of the value check because this argument takes no value and may come last.
    if (arg == "--full-motion") {
      options.full_motion = true;
      continue;
    }
    if (i + 1 >= argc) return Err(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      auto port = whole_number(value, 0, 65535);
      if (!port) return Err(fmt::format("--port {}: not a port number", value));
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--pairing-delay") {
      auto ms = whole_number(value, 0, 3600000);
      if (!ms) return Err(fmt::format("--pairing-delay {}: not a number of milliseconds", value));
      options.pairing_approves_after = std::chrono::milliseconds(*ms);
    } else if (arg == "--size") {
      // Splits at the first "x": "1280x720" gives 1280 and 720, while "1280x720x2" leaves "720x2"
      // as the height, which whole_number refuses. Without an "x" both sides stay empty and fail
      // the same test.
      const auto x = value.find('x');
      auto width = x == std::string_view::npos ? std::nullopt : whole_number(value.substr(0, x), 16, kMaxPictureSide);
      auto height = x == std::string_view::npos ? std::nullopt : whole_number(value.substr(x + 1), 16, kMaxPictureSide);
      // Even sides: the encoder's 4:2:0 pictures need them.
      if (!width || !height || *width % 2 != 0 || *height % 2 != 0) {
        return Err(fmt::format("--size {}: not WIDTHxHEIGHT with even sides from 16 to {}", value, kMaxPictureSide));
      }
      options.width = static_cast<int>(*width);
      options.height = static_cast<int>(*height);
    } else if (arg == "--input-log") {
      options.input_log = std::string(value);
    } else if (arg == "--state") {
      if (value.empty()) return Err(std::string("--state needs a file name"));
      options.state_file = std::string(value);
    } else if (arg == "--ctrl-delay") {
      auto ms = whole_number(value, 0, 60000);
      if (!ms) return Err(fmt::format("--ctrl-delay {}: not a number of milliseconds up to 60000", value));
      options.ctrl_delay = std::chrono::milliseconds(*ms);
    } else if (arg == "--fps") {
      auto fps = whole_number(value, 1, kMaxFps);
      if (!fps) return Err(fmt::format("--fps {}: not a frame rate from 1 to {}", value, kMaxFps));
      options.fps = static_cast<int>(*fps);
    } else {
      return Err(fmt::format("unknown argument {}", arg));
    }
  }
  return {};
}

}  // namespace lumaphore::dev_stack
