/*
 * Pins down the JSON spoken with the cloud relay, mostly through tables that pair a text with the
 * value it must produce or with a refusal. Device ids are checked first, since the message tables
 * build on their parsing and printing. Client messages are written and read back, while server
 * replies and signal envelopes are only parsed. The last test covers the conversion between
 * signaling messages and relay payloads, which loses information in one direction.
 */
#include <gtest/gtest.h>

#include <string>

#include "lumaphore/network/cloud_messages.hpp"

namespace {

namespace net = lumaphore::network;
using net::CloudClientMessage;
using net::CloudRelayPayload;
using net::CloudServerMessage;
using net::SignalingMessage;
using net::Uuid;

// The same id that the JSON tables spell out, so parsed envelopes can be compared with it.
const Uuid kPeer = *Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

TEST(Uuid, FormsTable) {
  const std::string canonical = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // Capitals, missing hyphens, braces and the urn prefix are all input forms only; each prints
  // back as lowercase with hyphens.
  const std::string accepted[] = {
      canonical,
      "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
      "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
      "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
      "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
  };
  for (const auto& a : accepted) {
    auto u = Uuid::parse(a);
    ASSERT_TRUE(u) << a;
    EXPECT_EQ(u->to_string(), canonical);
  }
  // Near misses: one digit too few or too many, a wrong separator, a non-hex digit, parentheses
  // for braces. The prefix is case-sensitive although the hex digits are not. The last entry moves
  // the first hyphen to the end, so its length is still 36 and only the hyphen positions give it
  // away.
  const std::string refused[] = {
      "", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00",
      "0f1e2d3c+4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg",
      "(0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0)", "URN:UUID:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
      "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-",
  };
  for (const auto& r : refused) EXPECT_FALSE(Uuid::parse(r)) << r;
}

TEST(CloudJson, WriterTable) {
  // Parsed from capitals but expected in lowercase, which shows that the writer prints the
  // normalized id and not the text it came from.
  const Uuid upper = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  struct Case {
    CloudClientMessage message;
    std::string json;
  };
  // The texts are compared exactly, so member order and spacing are part of the contract, and an
  // absent optional is written as null instead of being left out. Inside the raw strings \r\n is
  // four literal characters, the JSON escapes, whereas the offer itself holds a real CR and LF.
  const Case cases[] = {
      {{CloudClientMessage::Register{upper}}, R"({"type":"register","device_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})"},
      {{CloudClientMessage::Relay{kPeer, {CloudRelayPayload::Offer{"v=0\r\n"}}}},
       R"({"type":"relay","to_device_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","payload":{"type":"offer","sdp":"v=0\r\n"}})"},
      {{CloudClientMessage::Relay{kPeer, {CloudRelayPayload::Answer{"a"}}}},
       R"({"type":"relay","to_device_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","payload":{"type":"answer","sdp":"a"}})"},
      {{CloudClientMessage::Relay{kPeer, {CloudRelayPayload::Ice{"c", std::nullopt, std::nullopt}}}},
       R"({"type":"relay","to_device_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","payload":{"type":"ice","candidate":"c","sdp_mid":null,"sdp_mline_index":null}})"},
      {{CloudClientMessage::Relay{kPeer, {CloudRelayPayload::Ice{"c", "v", 3}}}},
       R"({"type":"relay","to_device_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","payload":{"type":"ice","candidate":"c","sdp_mid":"v","sdp_mline_index":3}})"},
      {{CloudClientMessage::Relay{kPeer, {CloudRelayPayload::Other{}}}},
       R"({"type":"relay","to_device_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","payload":{"type":"other"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::to_json(c.message), c.json);
    // The round trip also shows that null reads back as an empty optional.
    auto back = net::parse_cloud_client_message(c.json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.message);
  }
}

TEST(CloudJson, ServerReplyTable) {
  struct Case {
    std::string json;
    // An empty optional means the parser must refuse the text.
    std::optional<CloudServerMessage> expected;
  };
  // Unknown members, surrounding whitespace and any member order are tolerated. A type in the
  // wrong case, trailing text, a repeated "type" and a top-level array are refused, and an error
  // reply must carry a string message.
  const Case cases[] = {
      {R"({"type":"registered"})", CloudServerMessage{CloudServerMessage::Registered{}}},
      {R"({"type":"registered","device_id":"x","n":1})", CloudServerMessage{CloudServerMessage::Registered{}}},
      {R"( {"type":"relayed"} )", CloudServerMessage{CloudServerMessage::Relayed{}}},
      {R"({"message":"target device offline","type":"error"})", CloudServerMessage{CloudServerMessage::Error{"target device offline"}}},
      {R"({"type":"error"})", std::nullopt},
      {R"({"type":"error","message":null})", std::nullopt},
      {R"({"type":"Registered"})", std::nullopt},
      {R"({"type":"registered"}x)", std::nullopt},
      {R"({"type":"registered","type":"relayed"})", std::nullopt},
      {R"(["registered"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = net::parse_cloud_server_message(c.json);
    // Asserting that both sides agree ends the test on a mismatch, so the dereferences below have
    // a value on each side.
    ASSERT_EQ(r.ok(), c.expected.has_value()) << c.json;
    if (r.ok()) {
      EXPECT_EQ(*r, *c.expected);
    }
  }
}

TEST(CloudJson, EnvelopeTable) {
  // A bare member without braces, so that rows can splice it into objects of different shapes.
  const std::string from = R"("from_device_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")";
  struct Case {
    std::string json;
    std::optional<CloudRelayPayload> expected;
  };
  // In an ice message, absent sdp_mid and sdp_mline_index become empty optionals. The index must
  // fit 16 unsigned bits: 65535 is accepted, 70000 and -1 are refused. An unknown message type
  // yields Other without its remaining members being checked, hence the accepted "sdp":5, but a
  // known type lacking its sdp fails the whole envelope. A plain server reply is no envelope
  // either.
  const Case cases[] = {
      {"{" + from + R"(,"message":{"type":"offer","sdp":"s"}})", CloudRelayPayload{CloudRelayPayload::Offer{"s"}}},
      {R"({"from_device_id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","message":{"type":"answer","sdp":"s"}})",
       CloudRelayPayload{CloudRelayPayload::Answer{"s"}}},
      {"{" + from + R"(,"message":{"type":"ice","candidate":"c"}})", CloudRelayPayload{CloudRelayPayload::Ice{"c", std::nullopt, std::nullopt}}},
      {"{" + from + R"(,"message":{"type":"ice","candidate":"c","sdp_mid":"0","sdp_mline_index":65535}})",
       CloudRelayPayload{CloudRelayPayload::Ice{"c", "0", 65535}}},
      {"{" + from + R"(,"message":{"type":"bye","sdp":5,"x":[]}})", CloudRelayPayload{CloudRelayPayload::Other{}}},
      // A "type" member beside the envelope members still reads as an envelope.
      {R"({"type":"relayed",)" + from + R"(,"message":{"type":"offer","sdp":"s"}})", CloudRelayPayload{CloudRelayPayload::Offer{"s"}}},
      {"{" + from + R"(,"message":{"type":"ice","candidate":"c","sdp_mline_index":70000}})", std::nullopt},
      {"{" + from + R"(,"message":{"type":"ice","candidate":"c","sdp_mline_index":-1}})", std::nullopt},
      {"{" + from + R"(,"message":{"type":"offer"}})", std::nullopt},
      {"{" + from + R"(,"message":"offer"})", std::nullopt},
      {"{" + from + R"(})", std::nullopt},
      {R"({"from_device_id":"nope","message":{"type":"offer","sdp":"s"}})", std::nullopt},
      {R"({"from_device_id":7,"message":{"type":"offer","sdp":"s"}})", std::nullopt},
      {R"({"type":"registered"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = net::parse_signal_envelope(c.json);
    ASSERT_EQ(r.ok(), c.expected.has_value()) << c.json;
    if (r.ok()) {
      // Holds for the row with the id in capitals too, because ids are compared after parsing.
      EXPECT_EQ(r->from_device_id, kPeer);
      EXPECT_EQ(r->message, *c.expected);
    }
  }
}

TEST(CloudJson, RelayMappingBothWays) {
  using SM = SignalingMessage;
  // The relay payload has no place for the second field, so "tag" is dropped here.
  EXPECT_EQ(net::to_relay(SM::Offer{"s", "tag"}), CloudRelayPayload{CloudRelayPayload::Offer{"s"}});
  EXPECT_EQ(net::to_relay(SM::Answer{"s", "tag"}), CloudRelayPayload{CloudRelayPayload::Answer{"s"}});
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(net::to_relay(SM::Candidate{"c", "m", 1}), (CloudRelayPayload{CloudRelayPayload::Ice{"c", "m", 1}}));
  // These four kinds have no relay form and give an empty result. Each is wrapped in SM so that
  // the braced list has a single element type to loop over.
  for (const SM& none : {SM(SM::Ready{}), SM(SM::Challenge{"n"}), SM(SM::Auth{"k", "t"}), SM(SM::Rejected{"r"})})
    EXPECT_FALSE(net::to_relay(none)) << none.type_name();

  // Coming back, the second field is empty, so an offer sent through the relay does not return
  // with its tag.
  EXPECT_EQ(net::from_relay({CloudRelayPayload::Offer{"s"}}), SM(SM::Offer{"s", std::nullopt}));
  EXPECT_EQ(net::from_relay({CloudRelayPayload::Answer{"s"}}), SM(SM::Answer{"s", std::nullopt}));
  EXPECT_EQ(net::from_relay({CloudRelayPayload::Ice{"c", std::nullopt, 2}}), SM(SM::Candidate{"c", std::nullopt, 2}));
  // Other carries nothing that could be mapped to a signaling message, so callers must handle an
  // empty result.
  EXPECT_FALSE(net::from_relay({CloudRelayPayload::Other{}}));
}

}  // namespace
