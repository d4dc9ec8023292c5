/*
 * Provides base64, hashing, random bytes and Ed25519 device keys on top of OpenSSL. A
 * DeviceKeypair is built from a 32-byte seed, which may be fresh random bytes or come from stored
 * base64 text; the public key is always derived from it, so the two cannot disagree. Bad input
 * from outside, such as stored text or a signature, gives an error or false, while a failure of
 * OpenSSL in hashing, random bytes, key derivation or signing ends the process. Temporary copies
 * of the seed are wiped after use.
 */
#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/base/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>

#include "text.hpp"

namespace lumaphore::identity {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decode_char(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  // "=" ends up here too, so padding is refused anywhere but in the tail that base64_decode cuts
  // off.
  return -1;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

Pkey private_key(const std::array<uint8_t, 32>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) std::abort();  // OpenSSL without ed25519: the process cannot work
  return key;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const char* table = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24 bits. The single byte 0x4D gives the
    // indexes 19 and 16, so "TQ", and "TQ==" with padding; two bytes give three characters and one
    // "=".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (rest == 2) out += table[(v >> 6) & 63];
    if (padding == Base64Padding::Required) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Strict decoding: wrong length, foreign characters, spaces and unused bits that are not zero are
// all errors. With Forbidden no padding is cut off, so an "=" fails as an invalid symbol.
Result<std::vector<uint8_t>, std::string> base64_decode(std::string_view text,
                                                        Base64Alphabet alphabet,
                                                        Base64Padding padding) {
  size_t pad = 0;
  if (padding == Base64Padding::Required) {
    if (text.size() % 4 != 0) return Err{std::string("invalid base64 length")};
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  }
  std::string_view body = text.substr(0, text.size() - pad);
  // A single character left over carries 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return Err{std::string("invalid base64 length")};
  if (padding == Base64Padding::Required && pad != (4 - body.size() % 4) % 4) {
    return Err{std::string("invalid base64 padding")};
  }
  std::vector<uint8_t> out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    int v = decode_char(body[i], alphabet);
    if (v < 0) return Err{"invalid base64 symbol at offset " + std::to_string(i)};
    // Bits already written out are not cleared; they move up and fall off the top of the unsigned
    // value. At most 6 bits wait between rounds, so the next byte is always intact.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Each byte string has one accepted spelling. "TQ" leaves four zero bits and decodes to 0x4D;
  // "TR" would give the same byte but leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Err{std::string("invalid base64: non-zero trailing bits")};
  }
  return out;
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
  // Like a failing random generator: a digest that was not computed must
  // never stand for one (every PKCE challenge would be the same).
  if (SHA256(bytes.data(), bytes.size(), digest.data()) == nullptr) std::abort();
  return digest;
}

// Ends the process on failure, since keys made from predictable bytes would be worse than none.
void secure_random(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

// A plain memset before the memory is released could be optimized away; OPENSSL_cleanse is not.
void secure_wipe(void* data, size_t size) { OPENSSL_cleanse(data, size); }

DeviceKeypair DeviceKeypair::from_seed(std::span<const uint8_t, 32> seed) {
  DeviceKeypair pair;
  std::copy(seed.begin(), seed.end(), pair.seed_.begin());
  Pkey key = private_key(pair.seed_);
  size_t length = pair.public_.size();
  // Never a public key that was not derived (all zeros is a small-order point).
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_.data(), &length) != 1 || length != pair.public_.size()) {
    std::abort();
  }
  return pair;
}

DeviceKeypair DeviceKeypair::generate() {
  std::array<uint8_t, 32> seed{};
  secure_random(seed);
  DeviceKeypair pair = from_seed(seed);
  // The pair holds its own copy of the seed, so this one is no longer needed.
  secure_wipe(seed.data(), seed.size());
  return pair;
}

// Expects padded standard base64, which for 32 bytes is 44 characters ending in one "=". Space
// around the text is ignored.
Result<DeviceKeypair, std::string> DeviceKeypair::from_stored(std::string_view text) {
  auto decoded = base64_decode(trim_unicode_space(text), Base64Alphabet::Standard,
                               Base64Padding::Required);
  if (!decoded.ok()) return Err{std::move(decoded).error()};
  std::vector<uint8_t> bytes = std::move(decoded).value();
  // This must come before the span below, whose fixed length of 32 is not checked against the
  // vector.
  if (bytes.size() != 32) {
    secure_wipe(bytes.data(), bytes.size());
    return Err{std::string("device key must be 32 bytes")};
  }
  DeviceKeypair pair = from_seed(std::span<const uint8_t, 32>(bytes.data(), 32));
  secure_wipe(bytes.data(), bytes.size());
  return pair;
}

// Each copy of a pair wipes its own seed. The public key is no secret and is left as it is.
DeviceKeypair::~DeviceKeypair() { secure_wipe(seed_.data(), seed_.size()); }

std::string DeviceKeypair::public_key_base64() const { return base64_standard(public_); }
std::string DeviceKeypair::private_key_base64() const { return base64_standard(seed_); }

std::array<uint8_t, 64> DeviceKeypair::sign(std::span<const uint8_t> message) const {
  Pkey key = private_key(seed_);
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> signature{};
  size_t length = signature.size();
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no other
  // digest for it. It also needs the whole message in one call, hence EVP_DigestSign without
  // update steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    std::abort();  // signing with a valid key does not fail
  }
  return signature;
}

std::string DeviceKeypair::sign_base64(std::span<const uint8_t> message) const {
  return base64_standard(sign(message));
}

// Shows the public key only; the seed is replaced by "..".
std::string DeviceKeypair::debug_string() const {
  return "DeviceKeypair { public_key: " + public_key_base64() + ", .. }";
}

// False covers every failure alike: wrong lengths, an unusable key, an OpenSSL error or a
// signature that does not match.
bool ed25519_verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  // The calls below pass 32 and 64 as fixed sizes, so shorter input would be read past its end.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL may return a negative value for an error, which would count as
  // true if converted to bool.
  return EVP_DigestVerify(ctx.get(), signature.data(), 64, message.data(), message.size()) == 1;
}

}  // namespace lumaphore::identity
