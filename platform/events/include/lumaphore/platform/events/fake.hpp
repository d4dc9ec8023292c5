#pragma once

// Recording EventSystem for tests: every created and posted event is kept,
// and any step can be made to fail.

#include <functional>
#include <mutex>
#include <vector>

#include "lumaphore/platform/events/events.hpp"

namespace lumaphore::platform::events {

struct Posted {
  Event event;
  std::optional<Tap> tap;          // system-wide post
  std::optional<std::int32_t> pid;  // post to one process
  bool operator==(const Posted&) const = default;
};

class FakeEventSystem final : public EventSystem {
 public:
  // Answers for make_source, by state id (Ok for both unless set).
  void set_source_status(std::int32_t state_id, SourceStatus status);
  // Creation fails for every request the predicate accepts (an event with
  // the kind, type/key code, location/button or wheels of the request).
  void fail_creation_when(std::function<bool(const Event&)> refuse);
  void set_cursor(std::optional<Point> location);
  // Called after each post, without the fake's lock (a test's stand-in for the system reacting).
  void on_post(std::function<void(const Posted&)> hook);

  std::vector<Posted> posted() const;
  std::vector<Posted> take_posted();

  SourceStatus make_source(std::int32_t state_id) override;
  std::optional<Event> keyboard_event(std::int32_t state_id, std::uint16_t key_code, bool down) override;
  std::optional<Event> mouse_event(std::int32_t state_id, std::uint32_t type, Point location,
                                   std::uint32_t button) override;
  std::optional<Event> scroll_event_pixels(std::int32_t state_id, std::int32_t wheel1, std::int32_t wheel2) override;
  void post(const Event& event, Tap tap) override;
  void post_to_process(const Event& event, std::int32_t pid) override;
  std::optional<Point> cursor_location() override;

 private:
  std::optional<Event> create(Event e);
  void record(const Posted& p);

  mutable std::mutex mu_;
  SourceStatus private_status_ = SourceStatus::Ok;
  SourceStatus session_status_ = SourceStatus::Ok;
  std::function<bool(const Event&)> refuse_;
  std::optional<Point> cursor_;
  std::function<void(const Posted&)> on_post_;
  std::vector<Posted> posted_;
};

}  // namespace lumaphore::platform::events
