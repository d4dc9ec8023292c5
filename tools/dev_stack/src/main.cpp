// Runs the development stack until interrupted:
//   lumaphore_dev_stack [--port N] [--pairing-delay MS] [--input-log FILE]
// Prints the coordinator URL and the hosts, then one line per event;
// with --input-log, every input event the hosts receive goes to FILE, a
// line each.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lumaphore/dev_stack/dev_stack.hpp"

int main(int argc, char** argv) {
  lumaphore::dev_stack::DevStackOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--pairing-delay") == 0 && i + 1 < argc) {
      options.pairing_approves_after = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--input-log") == 0 && i + 1 < argc) {
      options.input_log = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--pairing-delay MS] [--input-log FILE]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask
  auto stack = lumaphore::dev_stack::DevStack::start(options);
  if (!stack.ok()) {
    std::fprintf(stderr, "development stack: %s\n", stack.error().c_str());
    return 1;
  }
  std::printf("development coordinator on %s (account %s; pairing codes approve themselves after %lld ms)\n",
              (*stack)->base_url().c_str(), options.account.c_str(),
              static_cast<long long>(options.pairing_approves_after.count()));
  for (const auto& host : (*stack)->hosts()) {
    std::printf("  host \"%s\" %s (%s)\n", host.name.c_str(), host.device_id.c_str(),
                host.relayed ? "through the coordinator's relay" : "on the local network");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
