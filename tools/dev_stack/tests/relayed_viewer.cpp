// A viewer process for the end-to-end tests of the development stack: runs
// one media session through the coordinator's relay and writes "picture" on
// its standard output once access units arrive, then streams on until it is
// killed (the test's point) or its safety limit passes. What it connects
// with comes from the environment, so the access token shows on no command
// line:
//   LUMAPHORE_TEST_COORDINATOR  the coordinator's base URL
//   LUMAPHORE_TEST_TOKEN        an access token of the account
//   LUMAPHORE_TEST_SELF         this viewer's device id
//   LUMAPHORE_TEST_PEER         the host's device id

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lumaphore/network/cloud_signaling.hpp"
#include "lumaphore/network/media.hpp"
#include "lumaphore/network/session.hpp"
#include "lumaphore/network/uuid.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"
#include "media_e2e.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Access units after which the session counts as streaming.
constexpr int kStreamingAfterUnits = 5;
// The process ends by itself after this long, killed or not.
constexpr auto kSafetyLimit = 60s;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

int main() {
  using namespace lumaphore;
  const auto base = env("LUMAPHORE_TEST_COORDINATOR");
  const auto token = env("LUMAPHORE_TEST_TOKEN");
  const auto self = env("LUMAPHORE_TEST_SELF");
  const auto peer = env("LUMAPHORE_TEST_PEER");
  if (!base || !token || !self || !peer) {
    std::fprintf(stderr, "relayed_viewer: LUMAPHORE_TEST_COORDINATOR, _TOKEN, _SELF and _PEER are needed\n");
    return 2;
  }
  auto self_id = network::Uuid::parse(*self);
  auto peer_id = network::Uuid::parse(*peer);
  if (!self_id.ok() || !peer_id.ok()) {
    std::fprintf(stderr, "relayed_viewer: the device ids are not UUIDs\n");
    return 2;
  }

  asio::io_context io;
  const auto config = e2e::loopback_config(webrtc::LivenessTimeouts{500ms, 1500ms});
  network::MediaSessionOptions options;
  options.create_peer_connection = [&config](asio::any_io_executor ex) {
    return webrtc::create_peer_connection(std::move(ex), config);
  };
  network::CloudSignalingConfig cloud{*base, *token, *self_id, *peer_id, std::nullopt, {}, {}};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  int units = 0;
  bool ended = false;
  std::vector<network::ControlSession> controls;
  asio::co_spawn(
      io,
      network::run_media_client_cloud_with_audio(
          std::move(cloud),
          [&](network::ByteSpan) {
            if (++units == kStreamingAfterUnits) {
              std::printf("picture\n");
              std::fflush(stdout);
            }
          },
          [](protocol::AudioPacket) {}, [&](network::ControlSession c) { controls.push_back(std::move(c)); }, stop,
          options),
      [&](std::exception_ptr, network::MediaResult r) {
        if (!r.ok()) std::fprintf(stderr, "relayed_viewer: %s\n", r.error().to_string().c_str());
        ended = true;
      });
  e2e::run_until(io, [&] { return ended; }, kSafetyLimit);
  // Past the limit, or the session ended: go without a proper teardown,
  // as a viewer that vanished would.
  std::fflush(stderr);
  std::_Exit(ended && units >= kStreamingAfterUnits ? 0 : 1);
}
