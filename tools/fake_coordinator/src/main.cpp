// Runs the fake coordinator on its own until interrupted:
//   fake_coordinator [--tls] [--port N]
// Prints the base URL (and, with --tls, the CA file) on standard output.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lumaphore/tools/fake_coordinator.hpp"

int main(int argc, char** argv) {
  lumaphore::tools::FakeCoordinator::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      options.tls = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--tls] [--port N]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server thread inherits the mask
  lumaphore::tools::FakeCoordinator fake(options);
  std::printf("%s\n", fake.base_url().c_str());
  if (options.tls) std::printf("ca: %s\n", fake.ca_file().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
