// Web sign-in callback URLs and coordinator bases: URL reading, query
// parameters and the start URL built from a base, on arbitrary text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumaphore/identity/mac_sign_in.hpp"

using namespace lumaphore::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)form_urldecode(text);
  auto url = parse_lenient_url(text);
  if (url.ok()) {
    (void)callback_param(url.value(), "error");
    (void)callback_param(url.value(), "code");
  }
  (void)WebSignIn::for_path(text, text, "/auth/apple/web/start");
  return 0;
}
