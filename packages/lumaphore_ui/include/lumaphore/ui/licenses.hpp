#pragma once

// The engine's third-party licence notices: the asset, its parser, the
// registration with the application's licence registry and the licence page.

#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "lumaphore/toolkit/licenses.hpp"

class QWidget;

namespace lumaphore::ui {

// Asset key of the notices; its resource path is ":/" followed by the key.
inline constexpr const char* kEngineLicenseAsset = "packages/lumaphore_ui/assets/licenses/engine_third_party.txt";

// Blocks split at "\n\n=====\n\n", the first (header) skipped; each further
// block "PACKAGES:\n<lines>\n\n<text>" gives one entry whose package names
// are the lines cut at their first " (" and trimmed. Other blocks are skipped.
std::vector<toolkit::LicenseEntry> parseLicenseAsset(const std::string& text);

// The entries of the asset at `resource` (":/" + kEngineLicenseAsset); when
// it cannot be loaded the reason is logged and there are none.
std::vector<toolkit::LicenseEntry> loadEngineLicenses(const QString& resource);

// The application's licence registry.
toolkit::LicenseRegistry& licenseRegistry();
// Adds the engine's notices to the registry, once per process.
void registerEngineThirdPartyLicenses();
// Registers the notices and opens the licence page over `context`'s page
// stack (or as a window of its own when there is none).
QWidget* showLumaphoreLicenses(QWidget* context, std::optional<QString> version);

}  // namespace lumaphore::ui
