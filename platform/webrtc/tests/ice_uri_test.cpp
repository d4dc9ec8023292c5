#include "lumaphore/webrtc/ice_uri.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

namespace lumaphore::webrtc {
namespace {

TEST(TurnUri, ConversionTable) {
  struct Case {
    const char* url;
    const char* user;
    const char* credential;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {"turn:relay.example:3478", "u", "p", "turn://u:p@relay.example:3478"},
      {"turn:relay.example:3478?transport=udp", "u", "p", "turn://u:p@relay.example:3478?transport=udp"},
      {"turns:relay.example:443?transport=tcp", "u", "p", "turns://u:p@relay.example:443?transport=tcp"},
      {"turn:relay.example", "u", "p", "turn://u:p@relay.example:3478"},
      {"turns:relay.example", "u", "p", "turns://u:p@relay.example:5349"},
      {"turn:[2001:db8::1]:3478", "u", "p", "turn://u:p@[2001:db8::1]:3478"},
      {"turn:10.0.0.1:3478", "1700000000:dev", "a/b+c=", "turn://1700000000%3Adev:a%2Fb%2Bc%3D@10.0.0.1:3478"},
      {"turn:h:1", "us er@x", "p%ss~._-", "turn://us%20er%40x:p%25ss~._-@h:1"},
      {"turn:h:1", "", "", "turn://:@h:1"},
      {"stun:relay.example:3478", "u", "p", std::nullopt},
      {"turn:", "u", "p", std::nullopt},
      {"turn:h:99999", "u", "p", std::nullopt},
      {"turn:h:", "u", "p", std::nullopt},
      {"turn:evil@h:1", "u", "p", std::nullopt},
      {"turn:2001:db8::1", "u", "p", std::nullopt},
      {"relay.example:3478", "u", "p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(turn_uri_for_stack(c.url, c.user, c.credential), c.uri);
  }
}

TEST(StunUri, FirstStunUrlOfTheConfiguration) {
  EXPECT_EQ(stun_uri_for_stack("stun:stun.example:19302"), "stun://stun.example:19302");
  EXPECT_EQ(stun_uri_for_stack("stun:stun.example"), "stun://stun.example:3478");
  EXPECT_EQ(stun_uri_for_stack("turn:t:1"), std::nullopt);

  RtcConfiguration config;
  EXPECT_EQ(first_stun_uri(config), std::nullopt);
  config.ice_servers.push_back({{"turn:t:1"}, "u", "p"});
  config.ice_servers.push_back({{"stun:a:1", "stun:b:2"}, "", ""});
  EXPECT_EQ(first_stun_uri(config), "stun://a:1");
}

TEST(RtpParse, HeaderFieldsAndPayloadBounds) {
  auto make = [](std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); };
  // V=2, X=1, CC=1, M=1, PT=96, seq 0x1234, ts, ssrc, one CSRC, one extension word, payload AA BB, 2 bytes padding.
  auto p = parse_rtp(make({0xB1, 0xE0, 0x12, 0x34, 0, 0, 0, 9, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4,
                           0xBE, 0xDE, 0x00, 0x01, 9, 9, 9, 9, 0xAA, 0xBB, 0x00, 0x02}));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload_type, 96);
  EXPECT_EQ(p->sequence, 0x1234);
  EXPECT_EQ(p->timestamp, 9u);
  EXPECT_EQ(p->ssrc, 0xDEADBEEFu);
  EXPECT_EQ(std::vector<std::uint8_t>(p->payload().begin(), p->payload().end()), (std::vector<std::uint8_t>{0xAA, 0xBB}));

  EXPECT_FALSE(parse_rtp(make({0x80, 0x60, 0, 1})).has_value());                                // short
  EXPECT_FALSE(parse_rtp(make({0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})).has_value());          // version 1
  EXPECT_FALSE(parse_rtp(make({0x8F, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})).has_value());          // CSRCs past end
  EXPECT_FALSE(parse_rtp(make({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})).has_value());  // extension past end
  EXPECT_FALSE(parse_rtp(make({0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0x05})).has_value());  // padding past end
  EXPECT_FALSE(parse_rtp(make({0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0x00})).has_value());  // zero padding count
  auto empty = parse_rtp(make({0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->payload_size, 0u);
}

}  // namespace
}  // namespace lumaphore::webrtc
