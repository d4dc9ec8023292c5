/*
 * Checks when an access token counts as expired, judged by the `exp` number in its middle part.
 * Tokens are built from a payload text and read against a fixed time, so no clock is involved. A
 * payload that does not give a whole number more than 60 seconds ahead makes the token expired.
 * The last test pins the strict base64 decoding apart from tokens.
 */
#include <gtest/gtest.h>

#include "lumaphore/identity/auth.hpp"
#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/identity/json_record.hpp"

namespace lumaphore::identity {
namespace {

constexpr int64_t kNow = 1'700'000'000;

std::string token_with_payload(const std::string& payload_json) {
  return "eyJhbGciOiJub25lIn0." + base64url_nopad(as_bytes(payload_json)) + ".sig";
}

TEST(JwtExpiry, Table) {
  // The space after the colon matters: it makes the text 19 bytes, which encode to 28 characters
  // ending in "==". Without it the 18 bytes would need no padding, and both padding rows below
  // would lose their point.
  std::string padded = base64_encode(as_bytes(R"({"exp": 1700000100})"), Base64Alphabet::UrlSafe,
                                     Base64Padding::Required);
  ASSERT_NE(padded.find('='), std::string::npos);
  struct Case {
    std::string token;
    bool expired;
    const char* what;
  } cases[] = {
      {token_with_payload(R"({"exp":1700000061})"), false, "61 s ahead is still used"},
      {token_with_payload(R"({"exp":1700000060})"), true, "60 s ahead is refreshed"},
      {token_with_payload(R"({"exp":1700000000})"), true, "now"},
      {token_with_payload(R"({"exp":1600000000})"), true, "past"},
      {token_with_payload(R"({"exp":0})"), true, "zero"},
      {token_with_payload(R"({"exp":-5})"), true, "negative"},
      {token_with_payload(R"({"exp":9223372036854775807})"), false, "int64 max"},
      {token_with_payload(R"({"exp":9223372036854775808})"), true, "above int64"},
      {token_with_payload(R"({"exp":1.5e9})"), true, "exponent"},
      {token_with_payload(R"({"exp":1800000000.0})"), true, "fraction"},
      {token_with_payload(R"({"exp":"1800000000"})"), true, "string"},
      {token_with_payload(R"({"nbf":1})"), true, "no exp"},
      {token_with_payload(R"([1800000000])"), true, "not an object"},
      {token_with_payload("not json"), true, "not JSON"},
      {"header." + padded + ".sig", false, "padded payload accepted"},
      {"header." + padded.substr(0, padded.size() - 1) + ".sig", true, "wrong padding"},
      {"header.e30.", true, "{} has no exp"},
      {"no-dots-at-all", true, "no dot"},
      {"header.!!!.sig", true, "not base64url"},
      {"header." + base64url_nopad(as_bytes(R"({"exp":1800000000})")), false, "two parts"},
  };
  for (const auto& c : cases) EXPECT_EQ(jwt_access_expired(c.token, kNow), c.expired) << c.what;
}

TEST(JwtExpiry, NestingDeeperThanTheReadersAllowIsExpired) {
  // The object adds one level to the arrays, so kMaxJsonDepth arrays go one past the bound. The
  // `exp` is far ahead of kNow, which leaves the nesting as the only reason for a token to be
  // expired.
  auto nested = [](int depth) {
    return R"({"exp":1800000000,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_FALSE(jwt_access_expired(token_with_payload(nested(kMaxJsonDepth - 2)), kNow));
  EXPECT_TRUE(jwt_access_expired(token_with_payload(nested(kMaxJsonDepth)), kNow));
  EXPECT_TRUE(jwt_access_expired(token_with_payload(nested(5000)), kNow));
}

TEST(JwtExpiry, NonZeroTrailingBitsAreRejected) {
  // "e30" is "{}"; "e31" differs only in bits that the decoding drops.
  EXPECT_TRUE(base64_decode("e30", Base64Alphabet::UrlSafe, Base64Padding::Forbidden).ok());
  // Three characters carry 18 bits and two bytes need 16, so two bits are left over. '0' is 110100
  // and '1' is 110101: the odd last bit is refused instead of dropped.
  EXPECT_FALSE(base64_decode("e31", Base64Alphabet::UrlSafe, Base64Padding::Forbidden).ok());
  EXPECT_FALSE(base64_decode("e30=", Base64Alphabet::UrlSafe, Base64Padding::Forbidden).ok());
  EXPECT_TRUE(base64_decode("e30=", Base64Alphabet::UrlSafe, Base64Padding::Required).ok());
  EXPECT_FALSE(base64_decode("e31=", Base64Alphabet::UrlSafe, Base64Padding::Required).ok());
}

}  // namespace
}  // namespace lumaphore::identity
