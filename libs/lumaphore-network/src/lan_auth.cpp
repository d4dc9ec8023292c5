/*
 * Turns session keys into hex, short ids and HMAC-SHA256 tags, and keeps the process-wide list of
 * keys currently authorized. Tagging and verifying share one path: mac starts the HMAC with the
 * key, feeds the purpose label and the two text parts in that order, and finish yields 32 bytes,
 * so a tag matches only for the same key, purpose and parts. The list is guarded by its own mutex
 * and stores an expiry with each key; lookups go by the short id, not by the key itself.
 */
#include "lumaphore/network/lan_auth.hpp"
#include "lumaphore/base/hex.hpp"
#include "lumaphore/base/text.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace lumaphore::network {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_hex(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[data[i] >> 4]);
    out.push_back(kHexDigits[data[i] & 0xF]);
  }
  return out;
}

// The byte as the Latin-1 character it names, encoded as UTF-8.
std::string byte_as_char(unsigned char c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    // The top two bits go into the lead byte and the low six into the continuation byte: 0xE9
    // becomes 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// Puts the length, as eight big-endian bytes, before the content, so the boundaries between parts
// are authenticated too: "ab" then "c" gives other input than "a" then "bc". Changing this layout
// changes every tag.
bool feed(EVP_MAC_CTX* ctx, std::string_view part) {
  std::uint8_t len[8];
  std::uint64_t n = part.size();
  for (int i = 7; i >= 0; --i) {
    len[i] = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  return EVP_MAC_update(ctx, len, sizeof len) == 1 &&
         EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
}

// The HMAC implementation, fetched once it can be: a failed fetch is not
// kept, so a later call tries again.
EVP_MAC* hmac_algorithm() {
  static std::atomic<EVP_MAC*> cached{nullptr};
  if (EVP_MAC* mac = cached.load(std::memory_order_acquire)) return mac;
  EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (fetched == nullptr) return nullptr;
  EVP_MAC* expected = nullptr;
  // Two threads may both fetch. The loser frees its own copy and takes the winner's pointer, which
  // the failed exchange has stored in expected.
  if (!cached.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
    EVP_MAC_free(fetched);
    return expected;
  }
  return fetched;  // kept until the process ends
}

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<SessionKey, std::chrono::steady_clock::time_point>> entries;
};

Registry& registry() {
  static auto* r = new Registry;  // never freed: used until the process ends
  return *r;
}

}  // namespace

std::string_view tag_label(TagPurpose purpose) noexcept {
  switch (purpose) {
    case TagPurpose::Auth: return kAuthTagLabel;
    case TagPurpose::Offer: return kOfferTagLabel;
    case TagPurpose::Answer: return kAnswerTagLabel;
  }
  // Reached only with a value outside the enumerators.
  return kAuthTagLabel;
}

SessionKey::Mac::~Mac() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

// Gives none when mac could not set up the context or when the output is not exactly 32 bytes; tag
// and verify treat that case differently.
std::optional<std::array<std::uint8_t, 32>> SessionKey::Mac::finish() && {
  if (ctx_ == nullptr) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

Result<SessionKey, std::string> SessionKey::from_hex(std::string_view text) {
  std::string_view hex = trim_unicode_space(text);
  if (hex.size() % 2 != 0) return Err{std::string("session key: Odd number of digits")};
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex_digit_value(hex[i]) < 0) {
      // The position counts bytes from the start of the trimmed text, not of the text passed in.
      return Err(fmt::format("session key: Invalid character '{}' at position {}",
                             byte_as_char(static_cast<unsigned char>(hex[i])), i));
    }
  }
  // The length is checked last, so a wrong digit in a key of the wrong length is reported as a
  // wrong digit.
  if (hex.size() != kSize * 2) return Err{fmt::format("session key must be {} bytes", kSize)};
  Bytes b{};
  for (std::size_t i = 0; i < kSize; ++i)
    b[i] = static_cast<std::uint8_t>(hex_digit_value(hex[2 * i]) << 4 | hex_digit_value(hex[2 * i + 1]));
  return SessionKey(b);
}

SessionKey SessionKey::generate() {
  Bytes b{};
  // Going on after a failure would hand out the zero-filled array as a key.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  return SessionKey(b);
}

std::string SessionKey::to_hex() const { return network::to_hex(bytes_.data(), bytes_.size()); }

std::string SessionKey::id() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* sha256 = EVP_sha256();
  // Like a failing random generator: without SHA-256 nothing here can work.
  if (sha256 == nullptr || EVP_Digest(bytes_.data(), bytes_.size(), digest, &len, sha256, nullptr) != 1 || len != 32) {
    std::abort();
  }
  // The first 8 of the 32 digest bytes, so an id is 16 hex digits.
  return network::to_hex(digest, 8);
}

SessionKey::Mac SessionKey::mac(TagPurpose purpose, std::string_view a, std::string_view b) const {
  EVP_MAC* hmac = hmac_algorithm();
  if (hmac == nullptr) return Mac(nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
  if (ctx == nullptr) return Mac(nullptr);
  char digest[] = "SHA256";
  // Size 0 makes OpenSSL measure the string itself; the parameter takes a non-const pointer, hence
  // the local array.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, bytes_.data(), bytes_.size(), params) != 1 || !feed(ctx, tag_label(purpose)) || !feed(ctx, a) ||
      !feed(ctx, b)) {
    // Ownership passes to Mac only on success, so a failed setup frees the context here.
    EVP_MAC_CTX_free(ctx);
    return Mac(nullptr);
  }
  return Mac(ctx);
}

std::string SessionKey::tag(TagPurpose purpose, std::string_view a, std::string_view b) const {
  auto out = mac(purpose, a, b).finish();
  // A tag is never made of bytes the HMAC did not produce.
  if (!out) std::abort();
  return network::to_hex(out->data(), out->size());
}

bool SessionKey::verify(TagPurpose purpose, std::string_view a, std::string_view b,
                        std::string_view tag) const {
  if (tag.size() % 2 != 0 || tag.size() != 64) return false;
  std::array<std::uint8_t, 32> given{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_digit_value(tag[2 * i]);
    int lo = hex_digit_value(tag[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // Unlike tag, a failed HMAC does not abort here; it counts as a mismatch.
  auto expected = mac(purpose, a, b).finish();
  if (!expected) return false;
  // The comparison takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(expected->data(), given.data(), 32) == 0;
}

std::string SessionKey::debug_string() const { return fmt::format("SessionKey({})", id()); }

std::string new_nonce() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  return to_hex(b, sizeof b);
}

void authorize_session_key(const SessionKey& key, std::chrono::steady_clock::duration ttl) {
  using Clock = std::chrono::steady_clock;
  auto& r = registry();
  std::lock_guard g(r.mutex);
  const auto now = Clock::now();
  // Drops expired entries and any earlier entry of the same key, so a key is listed once and its
  // new lifetime replaces the old one, even when shorter.
  std::erase_if(r.entries, [&](const auto& e) { return e.second <= now || e.first == key; });
  // A time-to-live past the clock's range never expires.
  const auto expiry = ttl > Clock::time_point::max() - now ? Clock::time_point::max() : now + ttl;
  r.entries.emplace_back(key, expiry);
}

void revoke_session_keys() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.entries.clear();
}

std::optional<SessionKey> find_authorized_session_key(std::string_view key_id) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [key, expiry] : r.entries) {
    // Expired entries stay listed until the next authorization, so the time is checked here as
    // well. An entry added with a zero ttl is never found.
    if (expiry > now && key.id() == key_id) return key;
  }
  return std::nullopt;
}

std::vector<std::pair<SessionKey, std::chrono::steady_clock::time_point>> authorized_session_keys() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  // A copy made under the lock; it can still hold entries whose time has passed.
  return r.entries;
}

}  // namespace lumaphore::network
