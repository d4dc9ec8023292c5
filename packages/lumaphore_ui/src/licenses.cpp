/*
 * Turns a bundled licence text into toolkit entries and opens a page that lists them. Opening the
 * page first registers the engine's source with one process-wide registry. That source is a
 * callback, so the resource is read and parsed when the callback runs, not when it is registered.
 */
#include "lumaphore/ui/licenses.hpp"

#include <QApplication>
#include <QFile>

#include <algorithm>
#include <cstdio>

#include "lumaphore/toolkit/license_page.hpp"
#include "lumaphore/toolkit/pages.hpp"

namespace lumaphore::ui {

namespace {

constexpr std::string_view kSeparator = "\n\n=====\n\n";
constexpr std::string_view kHeader = "PACKAGES:\n";

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<toolkit::LicenseEntry> parseLicenseAsset(const std::string& text) {
  std::vector<toolkit::LicenseEntry> entries;
  std::string_view rest(text);
  // The first block is skipped whatever it holds, even when it starts with the package header.
  bool header = true;
  for (;;) {
    const auto cut = rest.find(kSeparator);
    const std::string_view block = rest.substr(0, cut);
    // A block that lacks the header, or has no empty line after its package list, adds no entry.
    if (!header && block.substr(0, kHeader.size()) == kHeader) {
      // The package list runs to the first empty line; the rest is the text.
      const auto body = block.substr(kHeader.size());
      const auto gap = body.find("\n\n");
      if (gap != std::string_view::npos) {
        toolkit::LicenseEntry entry;
        std::string_view lines = body.substr(0, gap);
        for (std::size_t start = 0; start <= lines.size();) {
          const auto nl = std::min(lines.find('\n', start), lines.size());
          std::string_view line = lines.substr(start, nl - start);
          // Drops the version part: "  a (1)" becomes "a", while " (only version)" becomes empty
          // and is left out.
          line = trim(line.substr(0, line.find(" (")));
          if (!line.empty()) entry.packages.emplace_back(line);
          start = nl + 1;
        }
        entry.text = std::string(body.substr(gap + 2));
        entries.push_back(std::move(entry));
      }
    }
    header = false;
    // Must come before the remove_prefix, since npos plus the separator length would wrap around.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kSeparator.size());
  }
  return entries;
}

std::vector<toolkit::LicenseEntry> loadEngineLicenses(const QString& resource) {
  QFile file(resource);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "engine licence notices missing: %s\n", file.errorString().toUtf8().constData());
    return {};
  }
  return parseLicenseAsset(file.readAll().toStdString());
}

toolkit::LicenseRegistry& licenseRegistry() {
  // Allocated once and not deleted, so it stays valid during static destruction.
  static auto* registry = new toolkit::LicenseRegistry();
  return *registry;
}

void registerEngineThirdPartyLicenses() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  licenseRegistry().add_source(
      [] { return loadEngineLicenses(QStringLiteral(":/") + QString::fromUtf8(kEngineLicenseAsset)); });
}

QWidget* showLumaphoreLicenses(QWidget* context, std::optional<QString> version) {
  registerEngineThirdPartyLicenses();
  auto* page = new toolkit::LicensePage(licenseRegistry(), QStringLiteral("Lumaphore"), std::move(version));
  if (auto* stack = toolkit::PageStack::of(context)) {
    stack->push(page);
  } else {
    // Without a page stack the page is its own window and deletes itself on close, which ends the
    // life of the returned pointer.
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->show();
  }
  return page;
}

}  // namespace lumaphore::ui
