/*
 * The constructor picks a port, writes the relay's command line and spawns it, with its log, pid
 * file and user database in a directory of its own; the destructor ends the process and then
 * deletes that directory. A failed spawn does not throw, so check started() first, then
 * wait_ready(), before a client uses url() and password(). The port ties the steps together: it
 * appears in the command line, the directory name, the readiness check and the URL.
 */
#pragma once

// A coturn relay on 127.0.0.1 for the relay-only end-to-end test: started as
// a child process with a test-only credential (random per run, never
// printed), stopped when the object goes away.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

extern char** environ;

namespace lumaphore::e2e {

class TurnRelay {
 public:
  static constexpr const char* kBinary = "/usr/bin/turnserver";
  static constexpr const char* kUser = "lumaphore-test";

  TurnRelay() {
    port_ = free_udp_port();
    std::random_device random;
    // Each draw is padded to eight hex digits, so draws of 42 and 1 give 0000002a00000001.
    password_ = fmt::format("{:08x}{:08x}", random(), random());
    dir_ = fmt::format("/tmp/lumaphore-turn-{}-{}", ::getpid(), port_);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args = {
        kBinary,
        "--listening-ip=127.0.0.1",
        "--relay-ip=127.0.0.1",
        fmt::format("--listening-port={}", port_),
        "--min-port=40000",
        "--max-port=40100",
        "--lt-cred-mech",
        fmt::format("--user={}:{}", kUser, password_),
        "--realm=lumaphore.test",
        "--allow-loopback-peers",
        "--no-tls",
        "--no-dtls",
        "--no-cli",
        "--no-stdout-log",
        "--no-software-attribute",
        fmt::format("--log-file={}/turn.log", dir_),
        fmt::format("--pidfile={}/turn.pid", dir_),
        fmt::format("--userdb={}/turndb", dir_),
    };
    std::vector<char*> argv;
    // The pointers refer into the strings of `args`, which must stay unchanged until the spawn;
    // the null pointer ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The relay's own console output (probes of unsupported socket kinds) is not ours.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // On failure the pid is unspecified, so -1 marks that there is no child to signal or wait for.
    if (posix_spawn(&pid_, kBinary, &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }

  ~TurnRelay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and keeps its directory in place until it has exited.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool started() const { return pid_ > 0; }
  // True once the relay listens on its UDP port (at most `limit`).
  bool wait_ready(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // A limit of zero returns false without looking at the port.
    while (std::chrono::steady_clock::now() < end) {
      if (listening()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string url() const { return fmt::format("turn:127.0.0.1:{}?transport=udp", port_); }
  const std::string& password() const { return password_; }

 private:
  static unsigned short free_udp_port() {
    boost::asio::io_context io;
    // Port 0 lets the kernel choose; the socket closes on return, freeing the number for the
    // relay.
    boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return s.local_endpoint().port();
  }
  bool listening() const {
    std::ifstream udp("/proc/net/udp");
    // The table shows the address as a little-endian word and the port in hex: port 3478 gives
    // 0100007F:0D96.
    const std::string needle = fmt::format("0100007F:{:04X}", port_);
    std::string line;
    while (std::getline(udp, line)) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string password_;
  std::string dir_;
};

}  // namespace lumaphore::e2e
