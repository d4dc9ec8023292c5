/*
 * Each method holds the mutex for its whole body and returns a copy, so the pid and paths can be
 * changed while other threads query.
 */
#include "lumaphore/platform/process/fake.hpp"

namespace lumaphore::platform::process {

void FakeProcessInfo::set_self_pid(std::int32_t pid) {
  std::lock_guard lock(mu_);
  self_ = pid;
}

void FakeProcessInfo::set_path(std::int32_t pid, std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  paths_[pid] = std::move(path);
}

int FakeProcessInfo::path_queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

std::int32_t FakeProcessInfo::self_pid() {
  std::lock_guard lock(mu_);
  return self_;
}

std::optional<std::string> FakeProcessInfo::executable_path(std::int32_t pid) {
  std::lock_guard lock(mu_);
  // Counted before the lookup, so a pid without a path counts too.
  queries_++;
  auto it = paths_.find(pid);
  return it == paths_.end() ? std::nullopt : it->second;
}

}  // namespace lumaphore::platform::process
