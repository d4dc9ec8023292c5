#pragma once

// The channel "lumaphore/app_info": opening web pages and the version text.

#include <optional>
#include <string>

#include "lumaphore/platform/url_opener/url_opener.hpp"
#include "lumaphore/toolkit/channel.hpp"

namespace lumaphore::shell {

inline constexpr const char* kAppInfoChannel = "lumaphore/app_info";

struct AppVersionInfo {
  // Empty or absent values read "?".
  std::optional<std::string> short_version;
  std::optional<std::string> build;
};

// "1.2.3 (45)".
std::string app_version_text(const AppVersionInfo& info);

// Whether "openUrl" may open `text`: the scheme exactly "https" (letter case
// counts), and the whole text a URL with a host.
bool is_openable_https_url(const std::string& text);

class AppInfoPlugin {
 public:
  AppInfoPlugin(platform::url_opener::UrlOpener& opener, AppVersionInfo version)
      : opener_(opener), version_(std::move(version)) {}
  void handle(const toolkit::MethodCall& call, const toolkit::MethodResult& result);

 private:
  platform::url_opener::UrlOpener& opener_;
  AppVersionInfo version_;
};

}  // namespace lumaphore::shell
