// Linux: the host-side injection services are not offered here. Every event
// source is Unsupported, so the callers answer with their "only implemented"
// errors, and nothing is ever created or posted.

#include "lumaphore/platform/events/events.hpp"

namespace lumaphore::platform::events {
namespace {

class LinuxEventSystem final : public EventSystem {
 public:
  SourceStatus make_source(std::int32_t) override { return SourceStatus::Unsupported; }
  std::optional<Event> keyboard_event(std::int32_t, std::uint16_t, bool) override { return std::nullopt; }
  std::optional<Event> mouse_event(std::int32_t, std::uint32_t, Point, std::uint32_t) override { return std::nullopt; }
  std::optional<Event> scroll_event_pixels(std::int32_t, std::int32_t, std::int32_t) override { return std::nullopt; }
  void post(const Event&, Tap) override {}
  void post_to_process(const Event&, std::int32_t) override {}
  std::optional<Point> cursor_location() override { return std::nullopt; }
};

}  // namespace

EventSystem& system_events() {
  static LinuxEventSystem events;
  return events;
}

}  // namespace lumaphore::platform::events
