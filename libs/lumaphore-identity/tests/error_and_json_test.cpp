/*
 * Checks the error texts and the strict JSON layer that replies pass through. Text goes through
 * parse_strict() first, then Record picks named fields with exact types, and decoders such as the
 * one for token replies build on that. Each stage returns a result that is either a value or an
 * error, and the tests feed each stage input just inside and just outside its rules.
 */
#include <gtest/gtest.h>

#include "lumaphore/identity/auth.hpp"
#include "lumaphore/identity/error.hpp"
#include "lumaphore/identity/json_record.hpp"

namespace lumaphore::identity {
namespace {

// Each kind has its own fixed prefix, and to_string() must agree with fmt formatting. An API error
// with no body text keeps the colon and the space after the status.
TEST(IdentityError, DisplayTexts) {
  struct Case {
    IdentityError error;
    const char* text;
  } cases[] = {
      {IdentityError::http("timed out"), "HTTP error: timed out"},
      {IdentityError::api(401, "expired"), "API error (401): expired"},
      {IdentityError::api(500, ""), "API error (500): "},
      {IdentityError::not_logged_in(), "not logged in"},
      {IdentityError::storage("locked"), "token storage error: locked"},
      {IdentityError::invalid_response("bad"), "invalid response: bad"},
      {IdentityError::session_request("host denied session"), "session request failed: host denied session"},
      {IdentityError::websocket("closed"), "WebSocket error: closed"},
      {IdentityError::sign_in_cancelled(), "sign-in cancelled"},
      {IdentityError::sign_in("no code in callback"), "sign-in failed: no code in callback"},
      {IdentityError::json("bad"), "JSON error: bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ParseStrict, RejectsWhatALenientReaderWouldAccept) {
  const char* bad[] = {
      R"({"a":"1","a":"2"})",          // repeated member
      R"({"o":{"k":1,"k":2}})",         // repeated member deeper down
      R"({"a":"1"} x)",                 // trailing text
      R"({"a":"1"}{})",                 // two values
      "",                               // nothing
      R"({"a":"\xff"})",                // not UTF-8
      R"({"a":1,})",                    // trailing comma
      R"(// c
{})",                                    // comments
  };
  for (const char* text : bad) EXPECT_FALSE(parse_strict(text).ok()) << text;
  // Nesting is limited so that hostile depth cannot exhaust the parser. One level more than
  // kMaxJsonDepth is refused and one level less is accepted, both with matching closing brackets,
  // so depth is the only difference.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parse_strict(deep).ok());
  std::string ok_deep(kMaxJsonDepth - 1, '[');
  ok_deep += std::string(kMaxJsonDepth - 1, ']');
  EXPECT_TRUE(parse_strict(ok_deep).ok());
  EXPECT_TRUE(parse_strict(R"( {"a":{"k":1},"b":{"k":2}} )").ok());  // same key in sibling objects
}

// A reply that fails to parse may still hold a token, and error messages tend to be logged or
// shown. The message may therefore quote neither the value nor the text near the mistake.
TEST(ParseStrict, ErrorsDoNotQuoteTheBody) {
  auto r = parse_strict(R"({"access_token":"secret-token-value" oops})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.find("secret-token-value"), std::string::npos);
  EXPECT_EQ(r.error().message.find("oops"), std::string::npos);
}

TEST(Record, TypesAndRanges) {
  // The numbers sit on the edges of their types: u is 2^64 - 1 and fits, big is 2^64 and does not;
  // u32 is 2^32 - 1 and u33 is 2^32.
  auto doc = parse_strict(R"({"s":"x","n":1,"u":18446744073709551615,"neg":-1,"f":1.0,
                              "big":18446744073709551616,"b":true,"nul":null,"u32":4294967295,
                              "u33":4294967296,"arr":["a","b"],"mixed":["a",1]})").value();
  // Naming a field that is absent does not make read() fail. The error comes from the accessor, so
  // required and optional fields can share one list.
  auto r = Record::read(doc, {"s", "n", "u", "neg", "f", "big", "b", "nul", "u32", "u33", "arr", "mixed", "missing"}).value();
  EXPECT_EQ(r.string("s").value(), "x");
  EXPECT_FALSE(r.string("n").ok());
  EXPECT_FALSE(r.string("missing").ok());
  EXPECT_EQ(r.u64("u").value(), 18446744073709551615ull);
  EXPECT_FALSE(r.u64("neg").ok());
  // Even 1.0 is refused, because a number written with a fraction is not taken as an integer.
  EXPECT_FALSE(r.u64("f").ok());
  EXPECT_FALSE(r.u64("big").ok());
  EXPECT_FALSE(r.u64("s").ok());
  EXPECT_TRUE(r.boolean("b").value());
  EXPECT_FALSE(r.boolean("n").ok());
  EXPECT_EQ(r.optional_string("nul").value(), std::nullopt);
  EXPECT_EQ(r.optional_string("missing").value(), std::nullopt);
  // Optional covers only null and absent; a value of the wrong type is still an error.
  EXPECT_FALSE(r.optional_string("n").ok());
  EXPECT_EQ(r.optional_u32("u32").value(), 4294967295u);
  EXPECT_FALSE(r.optional_u32("u33").ok());
  EXPECT_EQ(r.optional_u32("nul").value(), std::nullopt);
  EXPECT_EQ(r.string_array("arr").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.string_array("mixed").ok());
  EXPECT_EQ(r.u64("missing").error().message, "missing field `missing`");
}

TEST(Record, ArrayFormOnlyWhereAllowedAndExactLength) {
  auto arr = parse_strict(R"(["x", 5])").value();
  EXPECT_FALSE(Record::read(arr, {"s", "n"}).ok());
  // The array is matched to the names by position: "x" becomes s and 5 becomes n. With three names
  // and two elements the read fails, even though the first two would match.
  auto r = Record::read(arr, {"s", "n"}, /*allow_array=*/true).value();
  EXPECT_EQ(r.string("s").value(), "x");
  EXPECT_EQ(r.u64("n").value(), 5u);
  EXPECT_FALSE(Record::read(arr, {"s", "n", "extra"}, true).ok());
  EXPECT_FALSE(Record::read(parse_strict("\"x\"").value(), {"s"}, true).ok());
}

// Only email may be null or absent, and unknown members are ignored. expires_in has to be a
// non-negative JSON integer, so -1 and the text "3600" are refused. Unlike device records, the
// array form is not accepted here.
TEST(TokenResponse, Decoding) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<std::string> email;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600})", true, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"email":null})", true, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"email":"e@x","extra":[1]})", true, "e@x"},
      {R"({"access_token":"a","refresh_token":"r"})", false, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-1})", false, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})", false, std::nullopt},
      {R"({"access_token":1,"refresh_token":"r","expires_in":3600})", false, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"email":5})", false, std::nullopt},
      {R"(["a","r",3600,null])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_token_response(parse_strict(c.body).value());
    // An ASSERT, so that value() below is not called on a result that unexpectedly failed.
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r.value().email, c.email) << c.body;
    }
  }
}

}  // namespace
}  // namespace lumaphore::identity
