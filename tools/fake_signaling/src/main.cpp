// Runs the fake coordinator signaling server on 127.0.0.1 until interrupted.
//   lumaphore_fake_signaling_server [port]

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/signal_set.hpp>

#include "lumaphore/fake_signaling/fake_signaling_server.hpp"

int main(int argc, char** argv) {
  boost::asio::io_context io;
  // Without an argument the port passed on is 0.
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  lumaphore::fake_signaling::FakeSignalingServer server(io, port);
  std::printf("fake signaling on %s\n", server.base_url().c_str());
  // Piped stdout is fully buffered, so without the flush a reader would not see the address while
  // run() blocks.
  std::fflush(stdout);
  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  // Stopping the context makes run() return, so an interrupt exits with status 0.
  stop.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
