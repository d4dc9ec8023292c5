#pragma once

// Looks up a C symbol among the images loaded into this process.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lumaphore::platform::symbols {

class SymbolResolver {
 public:
  virtual ~SymbolResolver() = default;
  // The symbol's address, or null when no loaded image defines it.
  virtual void* find(const char* name) = 0;
};

// The dynamic loader's default search (every image loaded globally).
SymbolResolver& process_symbols();

// Knows only the symbols a test defines; records every lookup.
class FakeSymbolResolver final : public SymbolResolver {
 public:
  void define(std::string name, void* address);
  std::vector<std::string> lookups() const;
  void* find(const char* name) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, void*> symbols_;
  std::vector<std::string> lookups_;
};

}  // namespace lumaphore::platform::symbols
