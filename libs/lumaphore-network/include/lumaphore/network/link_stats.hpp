#pragma once

// Process-wide snapshot of the media link's health: the latest round-trip
// time, the losses and keyframe requests of the last video receive window and
// the route of the media path. Writers are the control session, the video
// receive loop and the media session; the engine reads a consistent copy.

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaphore::network {

// Route of the nominated candidate pair.
enum class LinkRoute : std::uint8_t {
  Lan = 0,      // both ends are host candidates
  Direct = 1,   // no relay, at least one end reflexive
  Relay = 2,    // a relay candidate on either end
  Unknown = 3,  // no nominated, succeeded pair (also the value after a reset)
};

// "LAN", "direct", "TURN relay", "route unknown".
std::string_view route_label(LinkRoute route) noexcept;

struct ViewerLinkStats {
  std::optional<double> rtt_ms;
  std::uint64_t losses = 0;
  std::uint64_t keyframe_requests = 0;
  LinkRoute route = LinkRoute::Unknown;
  bool operator==(const ViewerLinkStats&) const = default;
};

// The one snapshot of the process; every call takes its mutex for its whole body.
namespace link_stats {
void record_rtt_us(std::uint64_t rtt_us);
// Replaces (does not add to) the numbers of the previous window.
void record_receive_window(std::uint64_t losses, std::uint64_t keyframe_requests);
void set_route(LinkRoute route);
// Back to the initial snapshot: no round-trip time, no losses, route unknown.
void reset();
}  // namespace link_stats

// A copy of the whole snapshot, its fields taken together.
ViewerLinkStats viewer_link_stats();

}  // namespace lumaphore::network
