// Session keys as the connect grant carries them and tags as a LAN peer
// sends them: every key text is refused or round-trips, and a tag is
// accepted only when it is the key's own tag (in either letter case).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "lumaphore/network/lan_auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lumaphore::network::SessionKey;
  using lumaphore::network::TagPurpose;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  if (auto key = SessionKey::from_hex(all)) {
    FUZZ_CHECK(SessionKey::from_hex(key->to_hex()).value() == *key);
    FUZZ_CHECK(key->id().size() == 16);
  }
  if (size < 1) return 0;
  // purpose byte, then nonce NUL sdp NUL tag
  const auto purpose = static_cast<TagPurpose>(data[0] % 3);
  std::string_view rest = all.substr(1);
  const auto a = rest.find('\0');
  std::string_view nonce = rest.substr(0, a);
  rest = a == std::string_view::npos ? std::string_view() : rest.substr(a + 1);
  const auto b = rest.find('\0');
  std::string_view sdp = rest.substr(0, b);
  std::string_view tag = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  const SessionKey key(SessionKey::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
  const std::string right = key.tag(purpose, nonce, sdp);
  std::string lower(tag);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(key.verify(purpose, nonce, sdp, tag) == (lower == right));
  FUZZ_CHECK(key.verify(purpose, nonce, sdp, right));
  return 0;
}
