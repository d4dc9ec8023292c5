// Runs the development stack until interrupted:
//   lumaphore_dev_stack [--port N] [--pairing-delay MS] [--size WxH] [--fps N] [--full-motion]
//                       [--input-log FILE] [--state FILE] [--ctrl-delay MS]
// Prints the coordinator URL and the hosts, then one line per event;
// with --input-log, every input event the hosts receive goes to FILE, a
// line each; with --state, accounts, tokens and registered devices are kept
// in FILE from one run to the next; with --ctrl-delay, the hosts open their
// control channel that long after their connection is up.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lumaphore/dev_stack/dev_stack.hpp"

int main(int argc, char** argv) {
  lumaphore::dev_stack::DevStackOptions options;
  if (auto parsed = lumaphore::dev_stack::parse_arguments(argc, argv, options); !parsed.ok()) {
    std::fprintf(stderr,
                 "%s: %s\nusage: %s [--port N] [--pairing-delay MS] [--size WxH] [--fps N] [--full-motion]"
                 " [--input-log FILE] [--state FILE] [--ctrl-delay MS]\n",
                 argv[0], parsed.error().c_str(), argv[0]);
    return 2;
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
  if (!options.state_file.empty()) std::printf("  state kept in %s\n", options.state_file.c_str());
  std::printf("  pictures %dx%d at %d fps%s\n", options.width, options.height, options.fps,
              options.full_motion ? ", changing everywhere in every frame" : "");
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
