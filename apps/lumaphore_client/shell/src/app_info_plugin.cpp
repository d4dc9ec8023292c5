/*
 * Answers each channel call once, chosen by method name: openUrl checks the address before the
 * opener gets it, appVersion formats the stored version, other names are not implemented.
 */
#include "app_info_plugin.hpp"

#include <boost/url/parse.hpp>

namespace lumaphore::shell {

std::string app_version_text(const AppVersionInfo& info) {
  // Absent and empty both read "?": "1.2" with no build gives "1.2 (?)".
  auto text = [](const std::optional<std::string>& v) { return v && !v->empty() ? *v : std::string("?"); };
  return text(info.short_version) + " (" + text(info.build) + ")";
}

bool is_openable_https_url(const std::string& text) {
  // Checked on the text as written: parsers lower-case the scheme.
  if (text.rfind("https:", 0) != 0) return false;
  // A whole URL, fragment included ("https://x/help#faq").
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  return parsed->scheme() == "https" && parsed->has_authority() && !parsed->host().empty();
}

void AppInfoPlugin::handle(const toolkit::MethodCall& call, const toolkit::MethodResult& result) {
  if (call.method == "openUrl") {
    const toolkit::Value* url = call.arguments.find("url");
    // A missing url stays null and gets the same error as a refused one.
    const std::string* text = url != nullptr ? url->as_text() : nullptr;
    if (text == nullptr || !is_openable_https_url(*text)) {
      result.error("bad_url", std::string("https URL required"));
      return;
    }
    result.success(opener_.open(*text));
    return;
  }
  if (call.method == "appVersion") {
    result.success(app_version_text(version_));
    return;
  }
  result.not_implemented();
}

}  // namespace lumaphore::shell
