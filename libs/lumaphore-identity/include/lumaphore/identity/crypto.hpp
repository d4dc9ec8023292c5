#pragma once

// Encodings, hashes, randomness and the ed25519 device key.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::identity {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { Required, Forbidden };

std::string base64_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding);
// Canonical decoding only: padding exactly as asked, no characters outside
// the alphabet, and the unused low bits of the last character zero.
Result<std::vector<uint8_t>, std::string> base64_decode(std::string_view text,
                                                        Base64Alphabet alphabet,
                                                        Base64Padding padding);

inline std::string base64_standard(std::span<const uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Required);
}
inline std::string base64url_nopad(std::span<const uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Forbidden);
}
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string hex_lower(std::span<const uint8_t> bytes);

// Aborts when the digest cannot be computed, as `secure_random` does.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);

// Bytes from the operating system's secure random generator.
void secure_random(std::span<uint8_t> out);

// Overwrites memory in a way the compiler keeps.
void secure_wipe(void* data, size_t size);

// An ed25519 key pair made from a 32-byte seed. The seed is wiped when the
// key pair is released; it never appears in debug text.
class DeviceKeypair {
 public:
  static DeviceKeypair generate();
  // Stored text: base64 (standard, padded, canonical) of the 32-byte seed,
  // with surrounding white space allowed. Failure: a message.
  static Result<DeviceKeypair, std::string> from_stored(std::string_view text);
  // Aborts when OpenSSL cannot derive the public key.
  static DeviceKeypair from_seed(std::span<const uint8_t, 32> seed);

  DeviceKeypair(const DeviceKeypair&) = default;
  DeviceKeypair& operator=(const DeviceKeypair&) = default;
  ~DeviceKeypair();

  std::string public_key_base64() const;
  std::string private_key_base64() const;
  const std::array<uint8_t, 32>& public_key() const { return public_; }
  // Pure Ed25519 (RFC 8032) signature, base64.
  std::string sign_base64(std::span<const uint8_t> message) const;
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;
  // "DeviceKeypair { public_key: <base64>, .. }"
  std::string debug_string() const;

 private:
  DeviceKeypair() = default;
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
};

// True when `signature` (64 bytes) is a valid ed25519 signature of `message`
// under `public_key` (32 bytes).
bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);

}  // namespace lumaphore::identity
