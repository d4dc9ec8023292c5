/*
 * Gives a test a login manager it can command. start() launches the daemon, connects to it,
 * registers the Manager object, claims the bus name and last of all starts the thread that answers
 * calls. The test then points its program at address(), waits in wait_asked() for a look-up and
 * sends signals, which all pass through emit(). The answering thread and the test share atomic
 * flags and a counter. Destruction stops the thread first, since its handler uses the object, and
 * then takes down the connection, the daemon and the folder.
 */
#pragma once

// A stand-in for logind on a bus of the test's own: a dbus-daemon started
// with a configuration written by the test, and a service on it that owns
// org.freedesktop.login1, answers the session look-ups of the Manager and
// sends, when asked, the Session's Lock and Unlock, the change of its
// LockedHint property and the Manager's PrepareForSleep.

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// POSIX leaves this declaration to the program; start() passes it on so that the daemon inherits
// the test's environment.
extern char** environ;

namespace lumaphore::input::testing {

class StandInLogind {
 public:
  // A full path, since posix_spawn does not search PATH.
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
  // The one session it knows, whatever it is asked.
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_33";
  // A session of another user, whose signals the asker must not follow.
  static constexpr const char* kOtherSessionPath = "/org/freedesktop/login1/session/_34";

  StandInLogind() = default;
  // The thread and the registered handler both hold this object's address, and it owns a process
  // and a folder, so it can be neither copied nor moved.
  StandInLogind(const StandInLogind&) = delete;
  StandInLogind& operator=(const StandInLogind&) = delete;

  // start() can return early at several steps, so each piece is released only if it was made; the
  // context exists from construction on.
  ~StandInLogind() {
    if (thread_.joinable()) {
      stop_.store(true);
      // The thread may be blocked waiting for events, so the flag is set first and the wake-up
      // then makes it look at the flag again.
      g_main_context_wakeup(context_);
      thread_.join();
    }
    if (bus_ != nullptr) {
      if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    g_main_context_unref(context_);
    // The check matters because kill with -1 would signal every process the user may signal.
    // Waiting afterwards reaps the child.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Empty when the bus and the service run, else what failed.
  std::string start() {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/lumaphore-logind-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "no folder for the bus";
    dir_ = tmpl;
    const std::string config = (dir_ / "bus.conf").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it. The policy must allow owning names, or the later RequestName would be
    // refused.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>custom</type>\n"
                             "  <listen>unix:path="
                          << (dir_ / "bus").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    // Kept in a named string so that the pointer in argv stays valid until the spawn.
    const std::string config_arg = "--config-file=" + config;
    // Without forking, the daemon stays the direct child whose id is stored, so the destructor can
    // stop and reap it. Its address goes to descriptor 1, which is the pipe in the child.
    const char* argv[] = {kDaemon, config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&daemon_, kDaemon, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, or a daemon that exits early would not show up as end
    // of file and the read would sit out its timeout.
    close(out[1]);
    if (rc != 0) {
      // The id is unspecified after a failed spawn, so it is set back to the value the destructor
      // ignores.
      daemon_ = -1;
      close(out[0]);
      return "dbus-daemon did not start";
    }
    char c;
    // The address is read byte by byte up to the newline, with up to 10 seconds for each byte.
    pollfd pfd{out[0], POLLIN, 0};
    while (poll(&pfd, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
    if (address_.empty()) return "dbus-daemon gave no address";

    GError* error = nullptr;
    // The flags make GDBus authenticate as a client and register with the bus, which gives the
    // connection its unique name.
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) return failed("no connection to the test's bus", error);
    // GDBus checks incoming arguments against this description, so method_call can unpack them
    // without testing their types.
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
        "<signal name='PrepareForSleep'><arg type='b'/></signal>"
        "</interface></node>",
        &error);
    if (info_ == nullptr) return failed("the Manager's description", error);
    static const GDBusInterfaceVTable vtable{&StandInLogind::method_call, nullptr, nullptr, {}};
    // Calls are answered on the service's own thread, in its context.
    g_main_context_push_thread_default(context_);
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info_->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    // Popped before the result is examined, so that failure leaves the stack balanced too. It also
    // releases the context, which the service thread must be able to acquire.
    g_main_context_pop_thread_default(context_);
    if (registration_ == 0) return failed("the Manager could not be registered", error);
    // The name is claimed after the object is registered, so a client that finds the name also
    // finds the Manager.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (owned == nullptr) return failed("org.freedesktop.login1 could not be owned", error);
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    // 1 means this connection is now the primary owner; without queueing, a name already taken
    // gives another answer.
    if (answer != 1) return "org.freedesktop.login1 is owned by another";
    // Started last, so no earlier return leaves a thread behind; calls that arrive before it wait
    // in the context.
    thread_ = std::thread([this] {
      while (!stop_.load()) g_main_context_iteration(context_, TRUE);
    });
    return {};
  }

  const std::string& address() const { return address_; }

  // From now on the session is found only as logind's choice for the caller
  // (GetSession("auto")), as for a process outside any session's scope:
  // GetSessionByPID and GetSession with an id are refused.
  void answer_auto_only() { auto_only_.store(true); }

  // Waits until a session look-up has been answered with the session since
  // the last wait: the asker is subscribed to the signals by then.
  bool wait_asked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One wait uses up all look-ups so far: with a count of 2 and 0 waited for, it returns at
    // once, and the next wait needs a third.
    while (lookups_.load() == lookups_waited_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    lookups_waited_ = lookups_.load();
    return true;
  }

  // The Session's Lock and Unlock, on its one session or another.
  bool lock(const char* session = kSessionPath) {
    return emit(session, "org.freedesktop.login1.Session", "Lock", nullptr);
  }
  bool unlock() { return emit(kSessionPath, "org.freedesktop.login1.Session", "Unlock", nullptr); }
  // The session's LockedHint property changed (PropertiesChanged).
  bool locked_hint(bool locked) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    // The trailing null stands for an empty list of invalidated properties, so the new value
    // travels in the signal itself.
    return emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
  bool prepare_for_sleep(bool start) {
    // True announces the sleep and false its end.
    return emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                g_variant_new("(b)", start));
  }

 private:
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    // This is a C callback, so the object comes back through the user data given at registration.
    auto* me = static_cast<StandInLogind*>(self);
    const std::string name = method;
    if (name == "GetSession" || name == "GetSessionByPID") {
      bool answer = true;
      if (me->auto_only_.load()) {
        // Stays null for GetSessionByPID, which is how that method is refused in this mode. The
        // string is borrowed from the parameters.
        const gchar* id = nullptr;
        if (name == "GetSession") g_variant_get(parameters, "(&s)", &id);
        answer = id != nullptr && std::string(id) == "auto";
      }
      if (!answer) {
        // A refusal does not raise the counter, so wait_asked() goes on until a look-up succeeds.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                                   "no session of the caller");
        return;
      }
      me->lookups_.fetch_add(1);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  bool emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
    GError* error = nullptr;
    // The null destination makes it a broadcast. Flushing means the signal has left the process on
    // return, not that a receiver has handled it.
    const bool sent = g_dbus_connection_emit_signal(bus_, nullptr, path, interface, member, parameters, &error) &&
                      g_dbus_connection_flush_sync(bus_, nullptr, &error);
    g_clear_error(&error);
    return sent;
  }

  // Takes over the error and frees it, after its message has been copied into the text.
  static std::string failed(const std::string& what, GError* error) {
    std::string text = what + ": " + (error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return text;
  }

  std::filesystem::path dir_;
  pid_t daemon_ = -1;
  std::string address_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  GMainContext* context_ = g_main_context_new();
  std::atomic<bool> stop_{false};
  std::atomic<bool> auto_only_{false};
  std::atomic<int> lookups_{0};
  // Plain int, because the waiting side alone touches it.
  int lookups_waited_ = 0;
  std::thread thread_;
};

}  // namespace lumaphore::input::testing
