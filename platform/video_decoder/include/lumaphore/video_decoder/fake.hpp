#pragma once

// A scriptable decoder for tests. It decodes nothing: each sample becomes
// one picture of the configured size (or, when scripted, a failure) and
// every call is recorded.
//
// Output modes:
//   follow_mode  synchronous sessions answer inside decode, asynchronous
//                ones on the session's own thread (the real decoder's way);
//   inline       always inside decode;
//   own_thread   always on the session's own thread;
//   none         never: samples vanish without output.
// With reorder set, pictures of consecutive samples come out in pairs,
// the second first (an own-thread or inline session holds one back).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "lumaphore/video_decoder/video_decoder.hpp"

namespace lumaphore::platform::video_decoder {

class FakeBackend final : public Backend {
 public:
  enum class Output : std::uint8_t { follow_mode, inline_, own_thread, none };

  std::string_view name() const override { return "fake decoder"; }

  struct DecodedSample {
    std::vector<std::uint8_t> bytes;
    std::uint64_t frame_index;
  };
  struct CreatedSession {
    std::vector<std::vector<std::uint8_t>> sps;  // the format's, in the order given
    std::vector<std::vector<std::uint8_t>> pps;
    Mode mode;
  };

  FakeBackend();
  ~FakeBackend() override;

  // The next calls of `step` answer these statuses in order (then 0).
  void script(Step step, std::vector<Status> statuses);
  // The next pictures come out as failures with these statuses (then 0).
  void script_output(std::vector<Status> statuses);
  void set_output(Output output);
  void set_picture_size(std::uint32_t width, std::uint32_t height);
  void set_reorder(bool reorder);

  std::vector<CreatedSession> sessions() const;
  std::vector<DecodedSample> samples() const;
  int formats_created() const;
  int waits() const;
  int invalidations() const;
  // The area the sessions were last told to show pictures in, and how many
  // times any was told (pictures still come at the scripted size).
  std::pair<std::uint32_t, std::uint32_t> shown_in() const;
  int areas_told() const;
  int live_sessions() const;

  Result<std::shared_ptr<const Format>, Status> create_format(std::span<const ByteView> sps,
                                                             std::span<const ByteView> pps) override;
  Result<std::unique_ptr<Session>, Status> create_session(std::shared_ptr<const Format> format, Mode mode,
                                                         OutputCallback output) override;

  class FakeSession;

 private:
  friend class FakeSession;
  Status next(Step step);
  Status next_output();

  mutable std::mutex mutex_;
  std::map<Step, std::deque<Status>> scripts_;
  std::deque<Status> output_script_;
  Output output_ = Output::follow_mode;
  std::uint32_t width_ = 64;
  std::uint32_t height_ = 48;
  bool reorder_ = false;
  std::vector<CreatedSession> sessions_;
  std::vector<DecodedSample> samples_;
  int formats_ = 0;
  int waits_ = 0;
  int invalidations_ = 0;
  int live_ = 0;
  std::pair<std::uint32_t, std::uint32_t> shown_in_{0, 0};
  int areas_told_ = 0;
};

}  // namespace lumaphore::platform::video_decoder
