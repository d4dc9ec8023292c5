/*
 * Checks session keys, their tags, nonces and the registry of authorized keys through tables of
 * inputs and expected results. The key and tag tests use one fixed key, so ids and tags can be
 * compared with values computed outside the library. Random keys serve where only a difference or
 * an identity matters. The registry is shared by the whole process, so its test empties it before
 * and after use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "lumaphore/network/lan_auth.hpp"

namespace {

using lumaphore::network::SessionKey;
using lumaphore::network::TagPurpose;
namespace net = lumaphore::network;

// 32 bytes counting up from 00 to 1f; as they all differ, a lost or swapped byte shows in the
// result.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";

SessionKey fixture_key() { return SessionKey::from_hex(kKeyHex).value(); }

std::string upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char above 127 can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(SessionKey, FromHexTable) {
  const std::string k = kKeyHex;
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  // Outer white space goes first, Unicode spaces included, and positions count from the trimmed
  // text: one space, ten digits and then 'z' gives position 10, not 11. An odd digit count is
  // reported ahead of the wrong length, so 63 digits give the first error and 62 digits (31 bytes)
  // the second.
  const Case cases[] = {
      {k, ""},
      {"  " + k + "\n", ""},
      {"\t" + upper(k) + "\r\n", ""},
      {"\xC2\xA0" + k + "\xE3\x80\x80", ""},  // no-break space, ideographic space
      {k.substr(0, 62), "session key must be 32 bytes"},
      {k + "00", "session key must be 32 bytes"},
      {"", "session key must be 32 bytes"},
      {k.substr(0, 63), "session key: Odd number of digits"},
      {"g" + k.substr(1), "session key: Invalid character 'g' at position 0"},
      {" " + k.substr(0, 10) + "z" + k.substr(11), "session key: Invalid character 'z' at position 10"},
      {k.substr(0, 62) + "-1", "session key: Invalid character '-' at position 62"},
  };
  for (const auto& c : cases) {
    auto r = SessionKey::from_hex(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.input;
      // Upper-case input comes back in lower case, so each accepted row gives the same text.
      EXPECT_EQ(r->to_hex(), k);
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SessionKey, IdIsTheDigestPrefixAndDebugFormShowsOnlyIt) {
  auto key = fixture_key();
  // SHA-256 of the key bytes, computed with `openssl dgst -sha256`.
  EXPECT_EQ(key.id(), "630dcd2966c43366");
  EXPECT_EQ(key.debug_string(), "SessionKey(630dcd2966c43366)");
  EXPECT_EQ(fmt::format("{}", key), "SessionKey(630dcd2966c43366)");
  // 16 hex digits are the first 8 bytes of the 32-byte digest.
  EXPECT_EQ(SessionKey::generate().id().size(), 16u);
  EXPECT_NE(SessionKey::generate(), SessionKey::generate());
}

// Known answers from `openssl dgst -sha256 -mac HMAC -macopt hexkey:...` over
// the length-prefixed message built by hand.
TEST(SessionKey, TagKnownAnswers) {
  auto key = fixture_key();
  struct Case {
    TagPurpose purpose;
    std::string a, b, tag;
  };
  // The last three rows have the same empty parts and differ only in purpose, yet each has its own
  // tag: the purpose is part of what is authenticated.
  const Case cases[] = {
      {TagPurpose::Auth, kNonce, "", "d37e52bfe3a418451c6787b90c622cb61e3457b199b76fe8ce70b047ed72e90c"},
      {TagPurpose::Offer, kNonce, "v=0 offer", "d29e1c99d112c386bdaab770b2fef47b0d1ebda7acb76e29b7604058480f1f78"},
      {TagPurpose::Answer, kNonce, "v=0 answer", "4290a0dc3dbf06ddf67d9ff0f729ab98c84cb0c0bcc8fbd765d26f1139935bdb"},
      {TagPurpose::Auth, "", "", "b2f252b743870423417a027d656f7dce945c9384b1c5354078b8468cbc299f83"},
      {TagPurpose::Offer, "", "", "8764781248854a1e03dcd872786416c8bb4db875f6455263669cc1fe963bf103"},
      {TagPurpose::Answer, "", "", "591c996c88752b00216395471182f380d6a9ad3b6a34fd2c5cc45e32dea49c50"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key.tag(c.purpose, c.a, c.b), c.tag);
    EXPECT_TRUE(key.verify(c.purpose, c.a, c.b, c.tag));
  }
  // The length prefixes keep the parts apart.
  EXPECT_NE(key.tag(TagPurpose::Offer, "ab", "c"), key.tag(TagPurpose::Offer, "a", "bc"));
}

TEST(SessionKey, VerifyTable) {
  auto key = fixture_key();
  const std::string good = key.tag(TagPurpose::Offer, kNonce, "sdp");
  struct Case {
    std::string tag;
    TagPurpose purpose;
    bool valid;
  };
  // Upper case passes because the digits' values are compared, not their text. The bad lengths are
  // 63 and 65 digits, which form no whole bytes, and 66 digits, which form 33. The last three rows
  // are well-formed tags made for another purpose, another message or another key.
  const Case cases[] = {
      {good, TagPurpose::Offer, true},
      {upper(good), TagPurpose::Offer, true},
      {good.substr(1), TagPurpose::Offer, false},
      {good + "a", TagPurpose::Offer, false},
      {good + "00", TagPurpose::Offer, false},
      {"x" + good.substr(1), TagPurpose::Offer, false},
      {"", TagPurpose::Offer, false},
      {good, TagPurpose::Answer, false},
      {key.tag(TagPurpose::Offer, kNonce, "other sdp"), TagPurpose::Offer, false},
      {SessionKey::generate().tag(TagPurpose::Offer, kNonce, "sdp"), TagPurpose::Offer, false},
  };
  for (const auto& c : cases) EXPECT_EQ(key.verify(c.purpose, kNonce, "sdp", c.tag), c.valid) << c.tag;
}

TEST(Nonce, IsThirtyTwoLowerHexAndFresh) {
  auto a = net::new_nonce();
  ASSERT_EQ(a.size(), 32u);
  // Decimal digits pass too, as isupper is false for them; only A to F are shut out.
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_NE(a, net::new_nonce());
}

TEST(KeyRegistry, ReauthorizingReplacesAndExpiredEntriesArePurged) {
  using namespace std::chrono_literals;
  // Keys left by other tests would upset the exact counts below.
  net::revoke_session_keys();
  auto a = SessionKey::generate();
  auto b = SessionKey::generate();
  auto c = SessionKey::generate();
  net::authorize_session_key(a, 0s);  // expires at once
  net::authorize_session_key(b, 1h);
  EXPECT_FALSE(net::find_authorized_session_key(a.id()));
  ASSERT_TRUE(net::find_authorized_session_key(b.id()));
  auto first = net::authorized_session_keys();
  ASSERT_EQ(first.size(), 1u);  // `a` had expired when `b` was added
  net::authorize_session_key(c, 1h);
  // `b` is already registered, so this must not add a third entry: the old one goes and the new
  // one lands behind `c`, giving the order c, b with a later expiry.
  net::authorize_session_key(b, 2h);
  auto entries = net::authorized_session_keys();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, c);
  EXPECT_EQ(entries[1].first, b);
  EXPECT_GT(entries[1].second, first[0].second);
  // Added to the current time, the largest duration would overflow the clock's signed count and
  // could look like the past; the key must still be found.
  net::authorize_session_key(a, std::chrono::steady_clock::duration::max());
  EXPECT_TRUE(net::find_authorized_session_key(a.id()));
  // Leaves nothing behind for later tests, and shows that revoking also drops the entry with the
  // longest possible life.
  net::revoke_session_keys();
  EXPECT_TRUE(net::authorized_session_keys().empty());
}

}  // namespace
