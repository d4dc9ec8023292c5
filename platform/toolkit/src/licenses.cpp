/*
 * Gathers licence entries from the registered sources and regroups them by package; the sources
 * are run again on each call.
 */
#include "lumaphore/toolkit/licenses.hpp"

#include <algorithm>
#include <map>

#include <QString>

namespace lumaphore::toolkit {

std::vector<LicenseEntry> LicenseRegistry::collect() const {
  std::vector<LicenseEntry> all;
  for (const auto& source : sources_) {
    if (!source) continue;
    auto entries = source();
    all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return all;
}

std::vector<LicenseRegistry::Package> LicenseRegistry::packages() const {
  std::map<std::string, Package> by_name;
  for (const auto& entry : collect()) {
    for (const auto& name : entry.packages) {
      auto& p = by_name[name];
      p.name = name;
      // An entry that names two packages gives its text to both, while a text the package already
      // has, compared exactly, is not repeated.
      if (std::find(p.texts.begin(), p.texts.end(), entry.text) == p.texts.end()) p.texts.push_back(entry.text);
    }
  }
  std::vector<Package> out;
  for (auto& [name, p] : by_name) out.push_back(std::move(p));
  // The map yields names in byte order, and the stable sort keeps that order for names differing
  // only in case: "Zlib" stays before "zlib".
  std::stable_sort(out.begin(), out.end(), [](const Package& a, const Package& b) {
    return QString::fromStdString(a.name).compare(QString::fromStdString(b.name), Qt::CaseInsensitive) < 0;
  });
  return out;
}

}  // namespace lumaphore::toolkit
