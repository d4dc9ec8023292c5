/*
 * Checks the primitives the identity code rests on: Ed25519 keys and signatures, the stored form
 * of a device key, SHA-256, UUID parsing and RFC 3339 times. Expected values are fixed texts, so
 * each test compares exact output, and the parsers are also fed near-miss input that they must
 * refuse. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/identity/uuid.hpp"

namespace lumaphore::identity {
namespace {

// Reads two digits at a time, so "af82" gives the bytes 175 and 130. A last unpaired digit is
// ignored, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    auto seed = unhex(v.secret);
    auto stored = base64_standard(seed);
    ASSERT_EQ(stored.size(), 44u);
    // The added newline shows that whitespace around the stored text is tolerated;
    // private_key_base64() below must still give the text without it.
    auto pair = DeviceKeypair::from_stored(stored + "\n").value();
    EXPECT_EQ(hex_lower(pair.public_key()), v.public_key);
    EXPECT_EQ(pair.private_key_base64(), stored);
    auto message = unhex(v.message);
    std::string signature = pair.sign_base64(message);
    EXPECT_EQ(signature.size(), 88u);
    // Ed25519 signing is deterministic: the same seed and message give the same 64 bytes, so the
    // signature can be compared with a fixed value. In base64 those 64 bytes take 22 groups of 4,
    // or 88 characters.
    EXPECT_EQ(hex_lower(base64_decode(signature, Base64Alphabet::Standard, Base64Padding::Required).value()),
              v.signature);
    EXPECT_TRUE(ed25519_verify(pair.public_key(), message, unhex(v.signature)));
    // One extra byte makes it a different message, so the same signature must no longer verify.
    message.push_back(0);
    EXPECT_FALSE(ed25519_verify(pair.public_key(), message, unhex(v.signature)));
  }
}

TEST(DeviceKeypair, StoredTextRules) {
  std::vector<uint8_t> seed(32, 7);
  std::string stored = base64_standard(seed);
  EXPECT_TRUE(DeviceKeypair::from_stored("  " + stored + "\n").ok());
  EXPECT_FALSE(DeviceKeypair::from_stored(stored.substr(0, 43)).ok());  // unpadded
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length has to be checked after
  // decoding and not on the text.
  EXPECT_EQ(DeviceKeypair::from_stored(base64_standard(std::vector<uint8_t>(31, 1))).error(),
            "device key must be 32 bytes");
  EXPECT_EQ(DeviceKeypair::from_stored(base64_standard(std::vector<uint8_t>(33, 1))).error(),
            "device key must be 32 bytes");
  std::string noncanonical = stored;
  // The last byte is 7, so index 42 holds 'c' (binary 011100), whose low two bits lie beyond the
  // 32 bytes and must be zero. 'z' is 110011 and sets them, so the strict decoder refuses the
  // text.
  noncanonical[42] = 'z';  // sets bits that the padding drops
  EXPECT_FALSE(DeviceKeypair::from_stored(noncanonical).ok());

  auto pair = DeviceKeypair::generate();
  EXPECT_EQ(pair.debug_string(), "DeviceKeypair { public_key: " + pair.public_key_base64() + ", .. }");
  EXPECT_EQ(pair.debug_string().find(pair.private_key_base64()), std::string::npos);
  EXPECT_NE(DeviceKeypair::generate().public_key(), pair.public_key());
}

TEST(Hashes, Sha256AndHex) {
  EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, ParseAndFormat) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Upper case, missing hyphens, braces and the urn:uuid: prefix are accepted on input, but the
  // output is always the lower-case hyphenated form.
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(u.value().to_string(), canonical);
  }
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
                           "g7e55044-10b1-426f-9247-bb680e5fe0c8", "not-a-uuid"}) {
    EXPECT_FALSE(Uuid::parse(text).ok()) << text;
  }
  auto r = random_uuid().to_string();
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen; it holds the version digit, 4 for
  // a random UUID.
  EXPECT_EQ(r[14], '4');
}

TEST(Rfc3339, Instants) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z").value(), (UtcInstant{0, 0}));
  // Noon at +09:00 is 03:00 UTC, so this and the next line name the same instant. The fraction .5
  // is kept as 500,000,000 nanoseconds.
  EXPECT_EQ(parse_rfc3339("2024-02-29T12:00:00.5+09:00").value(), (UtcInstant{1709175600, 500'000'000}));
  EXPECT_EQ(parse_rfc3339("2024-02-29T03:00:00.5z").value(), (UtcInstant{1709175600, 500'000'000}));
  // A negative offset is added to reach UTC: midnight at -01:30 is 01:30 UTC, 5400 seconds after
  // midnight UTC.
  EXPECT_EQ(parse_rfc3339("2024-01-01T00:00:00-01:30").value().unix_seconds, 1704072600);
  // The refused texts include February 29 in a common year, hour 24, a missing offset, an offset
  // without its colon and a decimal point with no digits after it.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01 00:00:00",
                          "2024-01-01T00:00:00", "2024-01-01T24:00:00Z", "2024-01-01T00:00:00+0900",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace lumaphore::identity
