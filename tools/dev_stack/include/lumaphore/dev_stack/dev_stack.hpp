#pragma once

// The local development stack: the fake coordinator in development mode
// (one account; web sign-in redirects straight back with a code it then
// accepts; pairing codes approve themselves) and its signaling WebSocket
// behind one address on 127.0.0.1, with test hosts listed as the account's
// online computers. Each host answers connect requests with a grant (one on
// the local network with a fresh session key, one through the coordinator's
// relay) and streams a moving picture with its clock and the last keys it
// received, a beeping tone, cursor shapes and an echo of clipboard texts;
// the first frame after each key or pointer event carries the latency marker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::tools {
class FakeCoordinator;
}

namespace lumaphore::dev_stack {

struct DevStackOptions {
  std::uint16_t port = 8080;  // 0: any free port
  std::string account = "dev@lumaphore.local";
  std::chrono::milliseconds pairing_approves_after{3000};
  // The hosts' pictures.
  int width = 1280;
  int height = 720;
  int fps = 30;
  bool full_motion = false;  // a picture that changes everywhere in every frame
  // When set, every input event a host receives is written to this file as
  // it arrives, one line each (see input_log_line).
  std::string input_log;
  // When set, the coordinator's accounts, tokens and registered devices are
  // read from this file at the start and written back to it on each change,
  // so a viewer's stored sign-in outlives a restart (the test hosts are
  // listed afresh on each start). A file that cannot be used is set aside as
  // "<file>.corrupt" with a warning, and the stack starts without it.
  std::string state_file;
  // When set, the hosts open their control channel this long after their
  // connection is up (the picture flows meanwhile), as a host whose control
  // channel is slow to open.
  std::chrono::milliseconds ctrl_delay{0};
};

// The hosts' bit rate for a picture: 4000 kbit/s at 1280x720 and 30 fps,
// in proportion to pixels per second beyond that.
unsigned host_bitrate_kbps(int width, int height, int fps);

// Largest picture and frame rate the hosts take.
inline constexpr int kMaxPictureSide = 4096;
inline constexpr int kMaxFps = 120;

// Reads the command line ("--port N", "--pairing-delay MS", "--size WxH",
// "--fps N", "--full-motion", "--input-log FILE", "--state FILE",
// "--ctrl-delay MS") into `options`; the error names the argument it could
// not take.
Result<void, std::string> parse_arguments(int argc, const char* const* argv, DevStackOptions& options);

// The input log's line for one event a host received on `channel`, fields
// separated by tabs, without the line end:
//   HOST  CHANNEL  key    SCAN(hex)  down|up  MODIFIERS
//   HOST  CHANNEL  mouse  move|down|up|scroll  X  Y  left|right|middle  SCROLL_X  SCROLL_Y
//   HOST  CHANNEL  ime    toggle|cycle|set LAYOUT   (LAYOUT: english, korean, japanese)
//   HOST  CHANNEL  other  KIND
// X and Y on the 0..65535 scale of the remote screen.
std::string input_log_line(const std::string& host, const std::string& channel, const std::vector<std::uint8_t>& frame);

struct DevHostInfo {
  std::string device_id;
  std::string name;
  bool relayed = false;  // reached through the coordinator's relay
};

class DevStack {
 public:
  // Starts every part; an error names what could not start.
  static Result<std::unique_ptr<DevStack>, std::string> start(DevStackOptions options);
  ~DevStack();
  DevStack(const DevStack&) = delete;
  DevStack& operator=(const DevStack&) = delete;

  // "http://127.0.0.1:<port>": the coordinator's HTTP API and "/signal".
  std::string base_url() const;
  const std::vector<DevHostInfo>& hosts() const;
  // Names of the keys a host received, oldest first (at most kKeptKeyNames).
  std::vector<std::string> keys_received(const std::string& device_id) const;
  static constexpr std::size_t kKeptKeyNames = 256;
  // Media sessions a host has started serving.
  std::uint64_t sessions_served(const std::string& device_id) const;
  // Whether a host is serving a viewer now (it drops one that left or
  // vanished).
  bool serving(const std::string& device_id) const;
  // Sessions a host ended whose connection is still being torn down.
  std::size_t sessions_closing(const std::string& device_id) const;

  tools::FakeCoordinator& coordinator();

  struct Impl;

 private:
  explicit DevStack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaphore::dev_stack
