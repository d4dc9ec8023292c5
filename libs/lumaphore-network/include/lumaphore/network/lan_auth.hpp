#pragma once

// The session key of one approved local-network connection and the tags
// that prove signaling messages with it (HMAC-SHA256 over a purpose label,
// the challenge nonce and the SDP, each length-prefixed), the host's nonce
// maker and the host's registry of authorized keys.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumaphore/base/result.hpp"

namespace lumaphore::network {

enum class TagPurpose : std::uint8_t { Auth = 0, Offer = 1, Answer = 2 };

// Labels mixed into every tag, one per purpose; the same in viewer and host.
inline constexpr std::string_view kAuthTagLabel = "lumaphore/lan/auth";
inline constexpr std::string_view kOfferTagLabel = "lumaphore/lan/offer";
inline constexpr std::string_view kAnswerTagLabel = "lumaphore/lan/answer";
static_assert(kAuthTagLabel.size() == 18 && kOfferTagLabel.size() == 19 && kAnswerTagLabel.size() == 20);

std::string_view tag_label(TagPurpose purpose) noexcept;

class SessionKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  // An HMAC-SHA256 computation with the tag's message fed in, not finished;
  // a failed set-up finishes with nothing.
  class Mac {
   public:
    Mac(Mac&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
    Mac& operator=(Mac&&) = delete;
    Mac(const Mac&) = delete;
    ~Mac();
    // The 32-byte result; nullopt when the HMAC could not be computed.
    std::optional<std::array<std::uint8_t, 32>> finish() &&;

   private:
    friend class SessionKey;
    explicit Mac(void* ctx) : ctx_(ctx) {}
    void* ctx_;
  };

  explicit SessionKey(const Bytes& bytes) : bytes_(bytes) {}

  static Result<SessionKey, std::string> from_hex(std::string_view text);
  static SessionKey generate();

  std::string to_hex() const;
  // First 8 bytes of SHA-256 of the key, as 16 lower-case hex characters.
  // Aborts when SHA-256 is not available (as a failing random generator does).
  std::string id() const;
  Mac mac(TagPurpose purpose, std::string_view a, std::string_view b) const;
  // 64 lower-case hex characters. Aborts when the HMAC cannot be computed.
  std::string tag(TagPurpose purpose, std::string_view a, std::string_view b) const;
  // Constant-time check of a hex tag (either case); malformed tags are
  // false, and so is every tag when the HMAC cannot be computed.
  bool verify(TagPurpose purpose, std::string_view a, std::string_view b, std::string_view tag) const;
  // "SessionKey(<id>)": never the key bytes.
  std::string debug_string() const;

  const Bytes& bytes() const noexcept { return bytes_; }
  bool operator==(const SessionKey&) const = default;

 private:
  Bytes bytes_;
};

// 16 random bytes as 32 lower-case hex characters.
std::string new_nonce();

// Host key registry (process-wide).
void authorize_session_key(const SessionKey& key, std::chrono::steady_clock::duration ttl);
void revoke_session_keys();
// The unexpired key whose id is `key_id`, if any.
std::optional<SessionKey> find_authorized_session_key(std::string_view key_id);
// A copy of the registry's entries in order (key, expiry).
std::vector<std::pair<SessionKey, std::chrono::steady_clock::time_point>> authorized_session_keys();

}  // namespace lumaphore::network

template <>
struct fmt::formatter<lumaphore::network::SessionKey> : fmt::formatter<std::string_view> {
  auto format(const lumaphore::network::SessionKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.debug_string(), ctx);
  }
};
