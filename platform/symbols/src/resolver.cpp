/*
 * Finds symbols by name, either through dlsym or, for tests, in a map the test fills; both answer
 * null for an unknown name and accept a null one.
 */
#include "lumaphore/platform/symbols/resolver.hpp"

#include <dlfcn.h>

namespace lumaphore::platform::symbols {

namespace {
class LoaderResolver final : public SymbolResolver {
 public:
  void* find(const char* name) override { return name ? dlsym(RTLD_DEFAULT, name) : nullptr; }
};
}  // namespace

SymbolResolver& process_symbols() {
  static LoaderResolver resolver;
  return resolver;
}

void FakeSymbolResolver::define(std::string name, void* address) {
  std::lock_guard lock(mutex_);
  symbols_[std::move(name)] = address;
}

std::vector<std::string> FakeSymbolResolver::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

void* FakeSymbolResolver::find(const char* name) {
  std::lock_guard lock(mutex_);
  // Recorded before the search, so misses are listed too; a null name is recorded as an empty one.
  lookups_.emplace_back(name ? name : "");
  const auto it = symbols_.find(name ? name : "");
  return it == symbols_.end() ? nullptr : it->second;
}

}  // namespace lumaphore::platform::symbols
