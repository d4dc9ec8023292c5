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
  std::function<void()> on_request;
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
// one logind files the process under.
std::optional<std::string> find_session(GDBusConnection* bus, GCancellable* cancel, std::string& why) {
  const char* id = std::getenv("XDG_SESSION_ID");
  if (id != nullptr && *id != '\0') {
    if (auto path = session_path(bus, cancel, "GetSession", g_variant_new("(s)", id), why)) return path;
  }
  return session_path(bus, cancel, "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())), why);
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  if (!starting || state->stop.load()) return;
  spdlog::info("logind: the system is about to sleep; the X11 keyboard grab gives the keyboard back");
  state->on_request();
}

void on_lock(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
             gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->session_path.empty() || state->session_path != path || state->stop.load()) return;
  spdlog::info("logind: session {} is to be locked; the X11 keyboard grab gives the keyboard back",
               state->session_path);
  state->on_request();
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
  // once it has answered the look-up is not missed. Lock is taken from every
  // session and kept for this one.
  const guint sleep_id = g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "PrepareForSleep", kManagerPath,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep,
                                                            state, nullptr);
  const guint lock_id = g_dbus_connection_signal_subscribe(bus, kLogind, kSession, "Lock", nullptr, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, on_lock, state, nullptr);
  std::string why;
  if (auto path = find_session(bus, state->cancel, why)) {
    state->session_path = std::move(*path);
    spdlog::info("logind: a lock of session {} or a suspend gives the X11 keyboard grab's keyboard back",
                 state->session_path);
  } else if (!state->stop.load()) {
    log_lack("no session of this process (" + why + ")", "a lock of the session");
  }
  while (!state->stop.load()) g_main_context_iteration(state->context, TRUE);
  g_dbus_connection_signal_unsubscribe(bus, lock_id);
  g_dbus_connection_signal_unsubscribe(bus, sleep_id);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // What the connection still had queued for this context is let go here.
  while (g_main_context_iteration(state->context, FALSE)) {
  }
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

LogindWatch::LogindWatch(std::function<void()> on_request) : state_(std::make_unique<State>()) {
  state_->on_request = std::move(on_request);
  thread_ = std::thread(run, state_.get());
}

LogindWatch::~LogindWatch() {
  state_->stop.store(true);
  g_cancellable_cancel(state_->cancel);
  g_main_context_wakeup(state_->context);
  thread_.join();
}

}  // namespace lumaphore::platform::keytap
