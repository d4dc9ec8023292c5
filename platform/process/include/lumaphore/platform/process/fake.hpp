/*
 * Answers process queries from a pid-to-path table and a settable own pid, both guarded by one
 * mutex, and counts the path lookups so that a caller's caching can be checked.
 */
#pragma once

#include <map>
#include <mutex>

#include "lumaphore/platform/process/process.hpp"

namespace lumaphore::platform::process {

class FakeProcessInfo final : public ProcessInfo {
 public:
  void set_self_pid(std::int32_t pid);
  void set_path(std::int32_t pid, std::optional<std::string> path);
  int path_queries() const;

  std::int32_t self_pid() override;
  std::optional<std::string> executable_path(std::int32_t pid) override;

 private:
  mutable std::mutex mu_;
  std::int32_t self_ = 1;
  std::map<std::int32_t, std::optional<std::string>> paths_;
  int queries_ = 0;
};

}  // namespace lumaphore::platform::process
