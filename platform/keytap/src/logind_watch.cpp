#include "logind_watch.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace lumaphore::platform::keytap {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// logind answers a look-up at once; a bus that does not is given up on.
constexpr int kCallTimeoutMs = 5000;

// What the watch lacks is said once in the process, not at every session.
std::atomic<bool> lack_logged{false};

void log_lack(const std::string& what, const char* unseen) {
  if (lack_logged.exchange(true)) return;
  spdlog::warn("logind: {}; {} does not take the keyboard back from the X11 keyboard grab (the X screen saver "
               "and a spell without local input still do)",
               what, unseen);
}

std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

struct LogindWatch::State {
  std::function<void(LogindNotice)> on_notice;
  std::atomic<bool> stop{false};
  GMainContext* context = g_main_context_new();
  GCancellable* cancel = g_cancellable_new();
  std::string session_path;  // the watch's thread only; empty until found

  ~State() {
    g_object_unref(cancel);
    g_main_context_unref(context);
  }
};

namespace {

using State = LogindWatch::State;

// The object path of a session that a Manager method names, or why not.
std::optional<std::string> session_path(GDBusConnection* bus, GCancellable* cancel, const char* method,
                                        GVariant* args, std::string& why) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kLogind, kManagerPath, kManager, method, args,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                kCallTimeoutMs, cancel, &error);
  if (reply == nullptr) {
    why = std::string(method) + ": " + error_text(error);
    return std::nullopt;
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  return out;
}

// This process's session: the one the desktop named at its start, else the
// one logind files the process under (only a process inside a session's
// scope is), else logind's own choice for the caller ("auto": the user's
// display session).
std::optional<std::string> find_session(GDBusConnection* bus, GCancellable* cancel, std::string& why) {
  std::string whys;
  const auto failed = [&](const std::string& what) { whys += (whys.empty() ? "" : "; ") + what; };
  const char* id = std::getenv("XDG_SESSION_ID");
  if (id != nullptr && *id != '\0') {
    if (auto path = session_path(bus, cancel, "GetSession", g_variant_new("(s)", id), why)) return path;
    failed(why);
  }
  if (auto path = session_path(bus, cancel, "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
                               why)) {
    return path;
  }
  failed(why);
  if (auto path = session_path(bus, cancel, "GetSession", g_variant_new("(s)", "auto"), why)) return path;
  failed(why);
  why = whys;
  return std::nullopt;
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")) || state->stop.load()) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  if (starting) {
    spdlog::info("logind: the system is about to sleep; the X11 keyboard grab gives the keyboard back");
    state->on_notice(LogindNotice::LockRequested);
  } else {
    spdlog::info("logind: the system woke up");
    state->on_notice(LogindNotice::LockOver);
  }
}

bool this_session(const State* state, const gchar* path) {
  return !state->session_path.empty() && state->session_path == path && !state->stop.load();
}

void on_lock(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
             gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!this_session(state, path)) return;
  spdlog::info("logind: session {} is to be locked; the X11 keyboard grab gives the keyboard back",
               state->session_path);
  state->on_notice(LogindNotice::LockRequested);
}

void on_unlock(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
               gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!this_session(state, path)) return;
  spdlog::info("logind: session {} is to be unlocked", state->session_path);
  state->on_notice(LogindNotice::LockOver);
}

// The session's properties changed: LockedHint false is the end of a lock
// (the desktop's locker clears it once the user is back).
void on_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!this_session(state, path) || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariant* changed = g_variant_get_child_value(parameters, 1);
  gboolean locked = TRUE;
  const bool has_hint = g_variant_lookup(changed, "LockedHint", "b", &locked);
  g_variant_unref(changed);
  if (!has_hint || locked) return;
  spdlog::info("logind: session {} is no longer locked", state->session_path);
  state->on_notice(LogindNotice::LockOver);
}

void run(State* state) {
  pthread_setname_np(pthread_self(), "lumaphore-login");
  g_main_context_push_thread_default(state->context);
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, state->cancel, &error)) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, state->cancel, &error);
    g_free(address);
  }
  if (bus == nullptr) {
    const std::string why = error_text(error);
    if (!state->stop.load()) log_lack("no system bus (" + why + ")", "a lock or a suspend");
    g_main_context_pop_thread_default(state->context);
    return;
  }
  // Subscribed before the session is looked up: a request that logind sends
  // once it has answered the look-up is not missed. The session's signals
  // are taken from every session and kept for this one.
  const guint subscriptions[] = {
      g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "PrepareForSleep", kManagerPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, state, nullptr),
      g_dbus_connection_signal_subscribe(bus, kLogind, kSession, "Lock", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         on_lock, state, nullptr),
      g_dbus_connection_signal_subscribe(bus, kLogind, kSession, "Unlock", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_unlock, state, nullptr),
      g_dbus_connection_signal_subscribe(bus, kLogind, kProperties, "PropertiesChanged", nullptr, kSession,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, state, nullptr),
  };
  std::string why;
  if (auto path = find_session(bus, state->cancel, why)) {
    state->session_path = std::move(*path);
    spdlog::info("logind: a lock of session {} or a suspend gives the X11 keyboard grab's keyboard back",
                 state->session_path);
  } else if (!state->stop.load()) {
    log_lack("no session of this process (" + why + ")", "a lock of the session");
  }
  while (!state->stop.load()) g_main_context_iteration(state->context, TRUE);
  for (const guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // What the connection still had queued for this context is let go here.
  while (g_main_context_iteration(state->context, FALSE)) {
  }
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

LogindWatch::LogindWatch(std::function<void(LogindNotice)> on_notice) : state_(std::make_unique<State>()) {
  state_->on_notice = std::move(on_notice);
  thread_ = std::thread(run, state_.get());
}

LogindWatch::~LogindWatch() {
  state_->stop.store(true);
  g_cancellable_cancel(state_->cancel);
  g_main_context_wakeup(state_->context);
  thread_.join();
}

}  // namespace lumaphore::platform::keytap
