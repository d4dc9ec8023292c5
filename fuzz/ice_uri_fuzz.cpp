// ICE server URLs and credentials as the coordinator hands them out, turned
// into the stack's URI form: user and credential always come out
// percent-encoded, whatever they hold.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "lumaphore/webrtc/ice_uri.hpp"

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumaphore::webrtc;
  // url NUL user NUL credential
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto a = all.find('\0');
  std::string_view url = all.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : all.substr(a + 1);
  const auto b = rest.find('\0');
  std::string_view user = rest.substr(0, b);
  std::string_view credential = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  const std::string encoded = percent_encode(credential);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      FUZZ_CHECK(i + 2 < encoded.size() && std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(encoded[i + 2])));
      i += 2;
    } else {
      FUZZ_CHECK(unreserved(encoded[i]));
    }
  }
  if (auto turn = turn_uri_for_stack(url, user, credential)) {
    FUZZ_CHECK(turn->starts_with("turn://") || turn->starts_with("turns://"));
    const std::string userinfo = percent_encode(user) + ":" + encoded + "@";
    FUZZ_CHECK(turn->find(userinfo) != std::string::npos);
  }
  if (auto stun = stun_uri_for_stack(url)) FUZZ_CHECK(stun->starts_with("stun://") || stun->starts_with("stuns://"));
  RtcConfiguration config;
  config.ice_servers.push_back({{std::string(url), std::string(user)}, "", ""});
  (void)first_stun_uri(config);
  return 0;
}
