/*
 * Holds one process-wide snapshot of the viewer's link: recorders overwrite their own fields under
 * a mutex, and readers get a copy of the whole.
 */
#include "lumaphore/network/link_stats.hpp"

#include <mutex>

namespace lumaphore::network {
namespace {

std::mutex g_link_mutex;
ViewerLinkStats g_link;  // guarded by g_link_mutex

}  // namespace

std::string_view route_label(LinkRoute route) noexcept {
  switch (route) {
    case LinkRoute::Lan: return "LAN";
    case LinkRoute::Direct: return "direct";
    case LinkRoute::Relay: return "TURN relay";
    case LinkRoute::Unknown: break;
  }
  return "route unknown";
}

namespace link_stats {

void record_rtt_us(std::uint64_t rtt_us) {
  // Keeps the fraction: 1500 us is stored as 1.5 ms.
  const double ms = static_cast<double>(rtt_us) / 1000.0;
  std::lock_guard lock(g_link_mutex);
  g_link.rtt_ms = ms;
}

// Replaces the previous window's counts instead of adding to them; one lock for both keeps a
// reader from seeing counts of two windows.
void record_receive_window(std::uint64_t losses, std::uint64_t keyframe_requests) {
  std::lock_guard lock(g_link_mutex);
  g_link.losses = losses;
  g_link.keyframe_requests = keyframe_requests;
}

void set_route(LinkRoute route) {
  std::lock_guard lock(g_link_mutex);
  g_link.route = route;
}

void reset() {
  std::lock_guard lock(g_link_mutex);
  g_link = ViewerLinkStats{};
}

}  // namespace link_stats

ViewerLinkStats viewer_link_stats() {
  std::lock_guard lock(g_link_mutex);
  return g_link;
}

}  // namespace lumaphore::network
