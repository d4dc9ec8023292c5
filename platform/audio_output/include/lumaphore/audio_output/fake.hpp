#pragma once

// An output for tests: statuses injected per call, buffers completed by
// hand, every call recorded.

#include <deque>
#include <mutex>
#include <vector>

#include "lumaphore/audio_output/audio_output.hpp"

namespace lumaphore::platform::audio_output {

class FakeOutputFactory final : public OutputFactory {
 public:
  FakeOutputFactory();
  ~FakeOutputFactory() override;
  std::string_view name() const override { return "fake audio output"; }

  // Failure injection: the next new_output answers this status; the
  // allocation with this zero-based index (counted per output) fails; the
  // next enqueue and start calls answer these statuses in order.
  void fail_new_output(std::int32_t status);
  void fail_allocation_at(int index, std::int32_t status);
  void script_enqueue(std::vector<std::int32_t> statuses);
  void script_start(std::vector<std::int32_t> statuses);

  // Completes the `n` oldest enqueued buffers of the live output (buffer
  // done, on the caller's thread). Answers how many it completed.
  int complete(int n = 1);

  struct Record {
    int outputs_created = 0;
    int outputs_disposed = 0;
    int allocations = 0;
    int starts = 0;
    int stops = 0;
    std::vector<std::vector<std::uint8_t>> enqueued;  // bytes of each successful enqueue
    StreamFormat last_format;
  };
  Record record() const;
  // Buffers enqueued and not completed on the live output.
  int outstanding() const;

  Result<std::unique_ptr<Output>, std::int32_t> new_output(StreamFormat format, BufferDone done) override;

  class FakeOutput;

 private:
  friend class FakeOutput;
  mutable std::mutex mutex_;
  std::int32_t fail_new_ = 0;
  int fail_alloc_index_ = -1;
  std::int32_t fail_alloc_status_ = 0;
  std::deque<std::int32_t> enqueue_script_;
  std::deque<std::int32_t> start_script_;
  Record record_;
  FakeOutput* live_ = nullptr;
};

}  // namespace lumaphore::platform::audio_output
