// Round-trips items through a real Secret Service: a private session bus and
// an unlocked keyring daemon started for this test and stopped after it.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaphore/keychain/secret_store.hpp"

extern char** environ;

namespace lumaphore::keychain {
namespace {

namespace fs = std::filesystem;

// A started process with this side's ends of its pipes. -1 marks a field as unused, which stop()
// relies on.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout
  int in = -1;   // write end of its stdin
};

// Looks in three fixed folders and does not consult the PATH variable.
bool on_path(const char* tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts a program with its stdin and stdout connected to pipes; stderr is inherited. argv[0] must
// be a full path, since posix_spawn does not search PATH, and env is the child's entire
// environment. If the start fails, pid stays -1 and the caller has to check it.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], in[2];
  Child child;
  // Close-on-exec keeps the original pipe ends out of the children. The copies made by dup2 on 0
  // and 1 do not carry the flag and so remain open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // These arrays only point into the strings of argv and env, which outlive the spawn call. Both
  // must end with a null pointer.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) == 0) {
    child.pid = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  // The child's ends were closed here just before; holding on to its stdout end would keep
  // read_line() from ever seeing end of file.
  child.out = out[0];
  child.in = in[1];
  return child;
}

// Ends the process and waits for it, so no zombie remains. The fields are reset, which makes a
// second call do nothing.
void stop(Child& child) {
  // The check is essential: kill with pid -1 would signal every process this user may signal.
  if (child.pid > 0) {
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
  }
  if (child.out >= 0) ::close(child.out);
  if (child.in >= 0) ::close(child.in);
  child = Child{};
}

// Returns the text up to the newline, without it. At end of file or when the time is up, it
// returns what has arrived so far, possibly nothing.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    // One byte at a time, so that nothing after the newline is taken from the pipe.
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    } else {
      // Usually there is no data yet; a short pause avoids a busy loop until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return line;
}

// Whether the daemon's default collection exists and is unlocked. The
// daemon takes the Secret Service's name before it has unlocked (or made)
// that collection: a store used in between finds no collection.
bool default_collection_unlocked() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool unlocked = false;
  // The alias "default" is resolved to the object path of a collection. NO_AUTO_START makes sure
  // that asking does not itself start a service.
  GVariant* alias = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
      g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (alias != nullptr) {
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    // The path "/" is the Secret Service's way of saying that no collection has this alias.
    if (std::string_view(path) != "/") {
      GVariant* locked = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
      if (locked != nullptr) {
        GVariant* value = nullptr;
        // Property values arrive wrapped in a variant; unpacking gives a new reference that is
        // released separately from the reply.
        g_variant_get(locked, "(v)", &value);
        unlocked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(locked);
      }
    }
    g_variant_unref(alias);
  }
  // Covers a failure of either call; with no error set it does nothing.
  g_clear_error(&error);
  g_object_unref(bus);
  return unlocked;
}

// Gives each test its own bus and keyring in a temporary folder. Missing tools or daemons that do
// not start skip the test, whereas a collection that stays locked fails it.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon")) {
      GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
    }
    std::string pattern = (fs::temp_directory_path() / "lumaphore-keyring-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "data");
    // The runtime folder holds the bus socket and gets mode 0700, as XDG_RUNTIME_DIR is required
    // to have.
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    // The daemons see only these variables, so HOME and the data folder lead to the temporary
    // folder and not to the user's real keyrings.
    std::vector<std::string> env{"HOME=" + dir_.string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                 "PATH=/usr/bin:/bin"};
    // --nofork keeps the daemon in the spawned process, so the stored pid is the one to stop.
    // --print-address=1 writes the address to stdout, where it is read next.
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + (dir_ / "run" / "bus").string(), "--print-address=1"},
                 env);
    // The address appears once the bus is listening, so this line also serves as the signal that
    // clients can connect.
    address_ = read_line(bus_.out, std::chrono::seconds(5));
    if (bus_.pid <= 0 || address_.empty()) GTEST_SKIP() << "a private session bus could not start";
    // Added only now because the address was not known before; the keyring daemon needs it to join
    // this bus.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    keyring_ = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock",
                      "--components=secrets"},
                     env);
    if (keyring_.pid <= 0) GTEST_SKIP() << "the keyring daemon could not start";
    const std::string password = "test-keyring-password";
    // --unlock reads the password from stdin up to its end, so the pipe must be closed after
    // writing.
    [[maybe_unused]] auto n = ::write(keyring_.in, password.data(), password.size());
    ::close(keyring_.in);
    // Already closed, so stop() must not close this number again.
    keyring_.in = -1;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // The address was just put in this process's own environment, where the availability check
    // reads it. The daemon needs a moment to claim its name, so the check is repeated every 50 ms
    // for up to 10 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!secret_service_available() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!secret_service_available()) GTEST_SKIP() << "the keyring daemon did not offer the Secret Service";
    // A separate wait, since owning the name does not yet mean that items can be stored.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!default_collection_unlocked() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(default_collection_unlocked()) << "the keyring daemon did not unlock its default collection";
  }

  // Runs after a skipped SetUp too, so every step must cope with children that never started and
  // an empty folder path.
  void TearDown() override {
    // The keyring goes first because it is a client of the bus.
    stop(keyring_);
    stop(bus_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  fs::path dir_;
  Child bus_, keyring_;
  std::string address_;
};

TEST_F(SecretServiceTest, RoundTripsItems) {
  SecretServiceStore store;
  const std::string service = "Lumaphore.test";
  // Checked on its own first, so that a lookup error is told apart from an item that is merely
  // missing.
  ASSERT_TRUE(store.get(service, "account:refresh_token").ok());
  EXPECT_EQ(store.get(service, "account:refresh_token").value(), std::nullopt);
  auto set = store.set(service, "account:refresh_token", "r-1");
  ASSERT_TRUE(set.ok()) << set.error().message;
  ASSERT_TRUE(store.set(service, "account:email", "user@example.com").ok());
  ASSERT_TRUE(store.set(service, "account:refresh_token", "r-2").ok());  // overwrite
  EXPECT_EQ(store.get(service, "account:refresh_token").value(), "r-2");
  EXPECT_EQ(store.get(service, "account:email").value(), "user@example.com");
  // The same account under another service must stay invisible, which shows that both attributes
  // take part in the lookup.
  EXPECT_EQ(store.get("Lumaphore.other", "account:email").value(), std::nullopt);
  ASSERT_TRUE(store.remove(service, "account:refresh_token").ok());
  ASSERT_TRUE(store.remove(service, "account:refresh_token").ok());  // missing: still fine
  EXPECT_EQ(store.get(service, "account:refresh_token").value(), std::nullopt);
  // Removing one account must leave the other account of the same service in place.
  EXPECT_EQ(store.get(service, "account:email").value(), "user@example.com");
}

// Needs no daemon: without an address the check returns before it contacts any bus. The old value
// is copied first, as unsetenv may invalidate the pointer, and is restored for later tests.
TEST(SecretServiceAvailability, NoBusMeansNoSecretService) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(secret_service_available());
  if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumaphore::keychain
