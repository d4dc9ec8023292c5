#pragma once

// Open-source licence notices: sources register with the registry and are
// read only when the licence page asks for them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumaphore::toolkit {

struct LicenseEntry {
  std::vector<std::string> packages;
  // The licence text; its paragraphs are its lines.
  std::string text;
  bool operator==(const LicenseEntry&) const = default;
};

class LicenseRegistry {
 public:
  using Source = std::function<std::vector<LicenseEntry>()>;
  void add_source(Source source) { sources_.push_back(std::move(source)); }
  std::size_t source_count() const { return sources_.size(); }
  // Reads every source, in the order they were added.
  std::vector<LicenseEntry> collect() const;

  // Package names in order of text (case-insensitive), each with the texts
  // that name it.
  struct Package {
    std::string name;
    std::vector<std::string> texts;
  };
  std::vector<Package> packages() const;

 private:
  std::vector<Source> sources_;
};

}  // namespace lumaphore::toolkit
