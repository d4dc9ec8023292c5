#include "session/video_session.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the wrong delete when it
// inlines both into one coroutine here; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <pthread.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "identity/shared_session.hpp"
#include "input/adoption.hpp"
#include "lumaphore/network/rtc_config.hpp"
#include "lumaphore/network/signaling.hpp"
#include "lumaphore/platform/process/allocator.hpp"
#include "media/media.hpp"
#include "session/session_runtime.hpp"

namespace lumaphore::engine::session {

namespace asio = boost::asio;
namespace elog = lumaphore::engine::log;
namespace ident = lumaphore::engine::api::identity;
using network::MediaError;
using network::MediaResult;

namespace {

std::atomic<int> g_live_threads{0};
std::atomic<int> g_parked_runtimes{0};

// Sessions from their start until their threads are gone: the free memory
// goes back once none is live (a host switch starts the next session before
// the last one has ended, and the release would stall its stream).
platform::process::ReleaseWhenIdle& live_sessions() {
  static auto* sessions = new platform::process::ReleaseWhenIdle();
  return *sessions;
}

std::mutex& config_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::optional<SessionConfig>& config_override() {
  static auto* c = new std::optional<SessionConfig>();
  return *c;
}

// Runs a blocking call (identity requests, up to the HTTP time-out) on a
// thread of its own and waits for it without holding a runtime worker. An
// abandoned wait leaves the call to finish into a slot nobody reads.
template <class T>
asio::awaitable<T> off_runtime(std::function<T()> call) {
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, call = std::move(call)] {
    auto value = call();
    std::lock_guard lock(slot->mutex);
    slot->value.emplace(std::move(value));
  }).detach();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<T> taken;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->value) taken.emplace(std::move(*slot->value));
    }
    if (taken) co_return std::move(*taken);
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// What one attempt came to.
struct AttemptOutcome {
  MediaResult result;
  // The failure is the session's, not the attempt's: no retry would fare
  // better (the media stack's preparation did not end or could not begin).
  bool final = false;
};

// The outcome of one attempt, handed from the runtime to the session thread.
struct AttemptSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<AttemptOutcome> result;
};

// A runtime that ended with something still running on the input thread
// for it: its workers are gone and its work destroyed; the context object
// is destroyed by whichever comes last, the end of the session thread or
// the input thread finishing.
class RuntimeEnding {
 public:
  // The input thread has finished with the session.
  void quiet() {
    std::unique_ptr<SessionRuntime> doomed;
    {
      std::lock_guard lock(mutex_);
      quiet_ = true;
      doomed = std::move(parked_);
    }
    if (doomed) {
      doomed.reset();
      g_parked_runtimes.fetch_sub(1);
    }
  }
  // Hands the runtime over: destroyed now when the input thread is done,
  // else when it is.
  void park(std::unique_ptr<SessionRuntime> runtime) {
    {
      std::lock_guard lock(mutex_);
      if (!quiet_) {
        g_parked_runtimes.fetch_add(1);
        parked_ = std::move(runtime);
        return;
      }
    }
    runtime.reset();
  }

 private:
  std::mutex mutex_;
  bool quiet_ = false;
  std::unique_ptr<SessionRuntime> parked_;
};

enum class Raced { finished, stopped };

void write_state(std::uint64_t generation, VideoSessionState state) {
  video_state().set_state_if_current(generation, state);
}

MediaError signaling_error(std::string text) { return MediaError::Signaling{std::move(text)}; }

}  // namespace

int live_session_threads() noexcept { return g_live_threads.load(); }
int parked_runtimes() noexcept { return g_parked_runtimes.load(); }

std::optional<SessionTimings> retry_override(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    const auto* end = digits.data() + digits.size();
    const auto [at, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || ec != std::errc() || at != end) return std::nullopt;
    return value;
  };
  const auto attempts = number(text.substr(0, comma));
  const auto delay_ms = number(text.substr(comma + 1));
  const SessionTimings product;
  if (!attempts || !delay_ms || *attempts < 1 || *attempts > product.lan_attempts ||
      *delay_ms > product.retry_delay.count()) {
    return std::nullopt;
  }
  SessionTimings timings;
  timings.lan_attempts = *attempts;
  timings.retry_delay = std::chrono::milliseconds(*delay_ms);
  return timings;
}

SessionConfig current_config() {
  {
    std::lock_guard lock(config_mutex());
    if (config_override()) return *config_override();
  }
  SessionConfig config;
  if (const char* value = std::getenv(kRetryVariable); value != nullptr) {
    if (auto timings = retry_override(value)) {
      elog::info(kLogTarget, "{}: {} attempt(s), {} ms apart", kRetryVariable, timings->lan_attempts,
                 timings->retry_delay.count());
      config.timings = *timings;
    } else {
      elog::warn(kLogTarget, "{} ignored: not ATTEMPTS,DELAY_MS within the product's retries", kRetryVariable);
    }
  }
  return config;
}

void detail::set_config(std::optional<SessionConfig> config) {
  std::lock_guard lock(config_mutex());
  config_override() = std::move(config);
}

// ---------------------------------------------------------------------------
// Relayed signaling configuration.

asio::awaitable<Result<network::CloudSignalingConfig, std::string>> build_cloud_config(
    std::optional<std::string> coordinator_url, std::optional<std::string> peer_device_id) {
  using Identity = Result<ident::RelaySignalingIdentity, std::string>;
  // Every awaited operation is made in a statement of its own: temporaries
  // inside a co_await expression are not safe with this compiler.
  std::function<Identity()> fetch_identity = [coordinator_url, peer_device_id] {
    return ident::relay_signaling_identity(coordinator_url, peer_device_id);
  };
  auto identity_task = off_runtime<Identity>(std::move(fetch_identity));
  auto identity = co_await std::move(identity_task);
  if (!identity.ok()) co_return Err(std::move(identity).error());
  auto id = std::move(identity).value();

  // Relay servers: one from the account's credentials, or none (404, or a
  // failure the helper has logged). Installed before signaling starts.
  using Relay = std::optional<identity::TurnCredentials>;
  auto session = id.session;
  std::function<Relay()> fetch_relay = [session] { return ident::account_relay_credentials(*session); };
  auto relay_task = off_runtime<Relay>(std::move(fetch_relay));
  auto relay = co_await std::move(relay_task);
  std::vector<network::TurnServer> servers;
  if (relay) servers.push_back(network::TurnServer{relay->urls, relay->username, relay->credential});
  network::set_turn_servers(std::move(servers));

  network::TokenProvider provider = [source = id.token_source] {
    return off_runtime<Result<std::string, std::string>>(source);
  };
  network::CloudSignalingConfig config;
  config.coordinator_base_url = std::move(id.coordinator_base);
  config.access_token = std::move(id.access_token);
  config.local_device_id = id.local_device_id;
  config.peer_device_id = id.peer_device_id;
  co_return std::move(config).with_token_provider(std::move(provider));
}

// ---------------------------------------------------------------------------
// One attempt.

asio::awaitable<MediaResult> run_attempt(const SessionInput& input, const Sinks& sinks,
                                         std::uint64_t connect_timeout_secs, network::MediaSessionOptions options) {
  if (!input.relayed) {
    if (!input.session_key) co_return Err(signaling_error("LAN session needs the host-approved session key"));
    auto connect = network::SignalingClient::connect(network::ws_url(input.media_addr));
    auto client = co_await std::move(connect);
    if (!client.ok()) co_return Err(signaling_error(client.error().to_string()));
    auto signaling = network::MediaSignaling::client(std::move(client).value());
    auto session = network::run_media_client_signaling(signaling, input.session_key, sinks.frame, sinks.audio,
                                                       sinks.control, connect_timeout_secs, input.cancel,
                                                       std::move(options));
    co_return co_await std::move(session);
  }
  auto build = build_cloud_config(input.coordinator_url, input.peer_device_id);
  auto config = co_await std::move(build);
  if (!config.ok()) co_return Err(signaling_error(std::move(config).error()));
  auto connect = network::CloudSignalingAdapter::connect(std::move(config).value());
  auto adapter = co_await std::move(connect);
  if (!adapter.ok()) co_return Err(signaling_error(adapter.error().to_string()));
  auto signaling = network::MediaSignaling::cloud(std::move(adapter).value());
  auto session = network::run_media_client_signaling(signaling, std::nullopt, sinks.frame, sinks.audio,
                                                     sinks.control, connect_timeout_secs, input.cancel,
                                                     std::move(options));
  co_return co_await std::move(session);
}

// ---------------------------------------------------------------------------
// The thread.

namespace {

// How often the wait for the media stack's preparation looks again.
constexpr std::chrono::milliseconds kPreparationPoll{10};

// Waits while the media stack's one-time preparation runs in the background
// (begun by the device list, or by this when none was), a timer at a time.
// The attempt's connection would otherwise prepare the stack, or wait for
// the preparation, inside the stack's own set-up, holding a worker of this
// runtime where neither the connect time-out nor the stop reaches it (a
// preparation that hangs would keep the session and its thread for good).
// Nothing when the attempt may go on; else its outcome: a stop ends it as a
// stop ends a session; a preparation that could not begin, or did not end
// within the connect time-out, fails the session (another attempt would
// only wait for the same preparation again).
asio::awaitable<std::optional<AttemptOutcome>> wait_for_stack_preparation(const SessionInput* input,
                                                                          std::uint64_t timeout_secs) {
  const auto fail = [](std::string text) {
    return AttemptOutcome{MediaResult(Err(MediaError(MediaError::WebRtc{std::move(text)}))), true};
  };
  if (auto begun = media::begin_stack_preparation_for_connection(); !begun.ok()) {
    co_return fail(fmt::format("the media stack's preparation could not begin: {}", begun.error()));
  }
  if (media::stack_preparations_running() == 0) co_return std::nullopt;
  elog::info(kLogTarget, "waiting for the media stack's preparation");
  // A whole number of seconds; a day is as good as forever here.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 86400));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (media::stack_preparations_running() > 0) {
    if (input->cancel->load()) co_return AttemptOutcome{};
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return fail(fmt::format("the media stack's preparation did not end within {} s", limit.count()));
    }
    timer.expires_after(kPreparationPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

// The session thread keeps `input`, `sinks` and `config` until its runtime is
// gone, so the attempt may refer to them.
asio::awaitable<AttemptOutcome> one_attempt(const SessionInput* input, const Sinks* sinks,
                                            const SessionConfig* config, std::uint64_t timeout_secs) {
  auto preparation = wait_for_stack_preparation(input, timeout_secs);
  auto waited = co_await std::move(preparation);
  if (waited) co_return std::move(*waited);
  if (config->attempt) {
    auto scripted = config->attempt(*input, *sinks, timeout_secs);
    auto result = co_await std::move(scripted);
    co_return AttemptOutcome{std::move(result)};
  }
  auto attempt = run_attempt(*input, *sinks, timeout_secs, config->media_options);
  auto result = co_await std::move(attempt);
  co_return AttemptOutcome{std::move(result)};
}

// Runs one attempt on the runtime and waits for it, watching the cancel
// flag every poll; once the flag is up the attempt gets the grace to end by
// itself (its own outcome then wins). Past the grace it is cancelled, so
// that the media session closes its connection (the data channel "ctrl"
// first) as it does on a stop; an attempt that does not end even then is
// abandoned: the runtime's end destroys it.
Raced race_attempt(SessionRuntime& runtime, const SessionInput& input, const Sinks& sinks,
                   const SessionConfig& config, std::uint64_t timeout_secs, std::optional<AttemptOutcome>& outcome) {
  auto slot = std::make_shared<AttemptSlot>();
  const auto& t = config.timings;
  // The attempt runs on a strand of its own, so that its cancellation is
  // delivered between two of its steps.
  auto strand = asio::make_strand(runtime.executor());
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // The slot outlives the thread's wait: an abandoned attempt's frame is
  // destroyed with the runtime, after this function returned.
  asio::co_spawn(strand, one_attempt(&input, &sinks, &config, timeout_secs),
                 asio::bind_cancellation_slot(cancel->slot(), [slot, cancel](std::exception_ptr error, AttemptOutcome result) {
                   std::lock_guard lock(slot->mutex);
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       slot->result.emplace(AttemptOutcome{Err(MediaError(MediaError::WebRtc{e.what()}))});
                     } catch (...) {
                       slot->result.emplace(AttemptOutcome{Err(MediaError(MediaError::WebRtc{"unknown fault"}))});
                     }
                   } else {
                     slot->result.emplace(std::move(result));
                   }
                   slot->cv.notify_all();
                 }));

  const auto ended = [&] { return slot->result.has_value(); };
  std::unique_lock lock(slot->mutex);
  while (!slot->result) {
    if (input.cancel->load()) {
      // Grace: the attempt's own ending within it still counts.
      if (slot->cv.wait_for(lock, t.cancel_grace, ended)) break;
      lock.unlock();
      asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
      lock.lock();
      if (!slot->cv.wait_for(lock, t.abandon_wait, ended)) {
        elog::warn(kLogTarget, "the stopped media session did not end within {} ms of its cancellation; it is dropped",
                   t.abandon_wait.count());
      }
      return Raced::stopped;
    }
    slot->cv.wait_for(lock, t.cancel_poll, [&] { return slot->result.has_value(); });
  }
  outcome = std::move(slot->result);
  return Raced::finished;
}

void run_session(const SessionInput& input, const SessionConfig& config) {
  const auto generation = input.generation;
  const auto& t = config.timings;

  // Declared before the runtime so they outlive it: the transport's tasks
  // and callbacks hold copies until the runtime's work is gone.
  Sinks sinks{media::frame_sink(generation), media::audio_sink(generation), nullptr};

  auto built = SessionRuntime::build(config.spawn, kRuntimeWorkers, kWorkerThreadName);
  if (!built.ok()) {
    elog::error(kLogTarget, "video session runtime could not be built: {}", built.error());
    write_state(generation, VideoSessionState::failed);
    return;
  }
  auto runtime = std::move(built).value();
  sinks.control = input::control_sink_for(generation, runtime->executor());

  const std::uint32_t n = input.relayed ? 1 : std::max<std::uint32_t>(1, t.lan_attempts);
  const auto timeout = input.relayed ? t.cloud_connect_timeout_secs : t.lan_connect_timeout_secs;

  for (std::uint32_t i = 1; i <= n; ++i) {
    if (i > 1) {
      elog::info(kLogTarget, "retrying WebRTC media client (attempt {}/{})", i, n);
      std::this_thread::sleep_for(t.retry_delay);
    }
    if (input.cancel->load()) break;
    network::set_media_stream_active(true);
    std::optional<AttemptOutcome> outcome;
    const auto raced = race_attempt(*runtime, input, sinks, config, timeout, outcome);
    network::set_media_stream_active(false);
    if (input.cancel->load()) {
      elog::info(kLogTarget, "WebRTC media client stopped");
      break;
    }
    if (raced == Raced::stopped) break;
    if (outcome->result.ok()) {
      elog::info(kLogTarget, "WebRTC media client session ended");
      write_state(generation, VideoSessionState::ended);
      break;
    }
    const auto& error = outcome->result.error();
    if (outcome->final) {
      elog::error(kLogTarget, "video session failed without retrying: {}", error.to_string());
      write_state(generation, VideoSessionState::failed);
      break;
    }
    if (error.get_if<MediaError::NatTraversal>() != nullptr) {
      elog::error(kLogTarget, "{}", error.to_string());
      write_state(generation, VideoSessionState::natTraversalFailed);
      break;
    }
    if (error.get_if<MediaError::Unauthorized>() != nullptr) {
      elog::error(kLogTarget, "{}", error.to_string());
      write_state(generation, VideoSessionState::unauthorized);
      break;
    }
    elog::warn(kLogTarget, "video session attempt {} failed: {}", i, error.to_string());
    if (i == n) {
      elog::warn(kLogTarget, "video session gave up after {} attempt(s)", n);
      write_state(generation, VideoSessionState::failed);
    }
  }

  // Tear-down: the adopted control session is closed and its forwarders
  // finish (on the input thread), then the runtime ends (its workers
  // joined, its door shut to every other thread, then an abandoned
  // attempt's frame and the peer connection in it destroyed, which takes
  // its pipeline down and detaches every callback into the sinks), and only
  // then the sinks go.
  auto ending = std::make_shared<RuntimeEnding>();
  const bool forwarders_done =
      input::video_session_ended(generation, t.forwarder_limit, [ending] { ending->quiet(); });
  runtime->end();
  if (!forwarders_done) {
    // Something on the input thread may still hold this runtime's executor:
    // its posts are turned away at the door, and the bare context object
    // goes once the input thread is done.
    ending->park(std::move(runtime));
    return;
  }
  runtime.reset();
}

}  // namespace

void video_session_thread(SessionInput input, SessionConfig config) {
  try {
    run_session(input, config);
  } catch (const std::exception& e) {
    elog::error(kLogTarget, "video session thread failed: {}", e.what());
    write_state(input.generation, VideoSessionState::failed);
  }
}

void spawn_session_thread(SessionInput input, SessionConfig config) {
  // Counted from here, so a caller never sees a started session as ended.
  g_live_threads.fetch_add(1);
  live_sessions().begin();
  try {
    auto spawner = config.spawn;
    auto release = config.release_free_memory ? config.release_free_memory : platform::process::release_free_memory;
    auto thread = spawn_named(spawner, kSessionThreadName,
                              [input = std::move(input), config = std::move(config), release]() mutable {
                                video_session_thread(std::move(input), std::move(config));
                                // The session's media threads are gone: what they freed goes
                                // back to the system, not kept for the next session, once no
                                // other session is live. Before the count drops, so a quit
                                // that waits for it never exits under the release.
                                live_sessions().end(release);
                                g_live_threads.fetch_sub(1);
                              });
    thread.detach();
  } catch (...) {
    live_sessions().end(nullptr);
    g_live_threads.fetch_sub(1);
    throw;
  }
}

}  // namespace lumaphore::engine::session
