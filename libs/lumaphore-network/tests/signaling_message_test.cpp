#include <gtest/gtest.h>

#include <string>

#include "lumaphore/network/signaling_message.hpp"

namespace {

using lumaphore::network::parse_signaling_message;
using lumaphore::network::SignalingMessage;
using lumaphore::network::to_json;

TEST(SignalingMessageJson, WriterTable) {
  struct Case {
    SignalingMessage message;
    std::string json;
  };
  const Case cases[] = {
      {SignalingMessage::Offer{"v=0\r\n", std::nullopt}, R"({"type":"offer","sdp":"v=0\r\n"})"},
      {SignalingMessage::Offer{"s", "ab12"}, R"({"type":"offer","sdp":"s","auth":"ab12"})"},
      {SignalingMessage::Answer{"s", std::nullopt}, R"({"type":"answer","sdp":"s"})"},
      {SignalingMessage::Candidate{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", std::nullopt, std::nullopt},
       R"({"type":"candidate","candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdp_mid":null,"sdp_mline_index":null})"},
      {SignalingMessage::Candidate{"c", "0", 65535}, R"({"type":"candidate","candidate":"c","sdp_mid":"0","sdp_mline_index":65535})"},
      {SignalingMessage::Ready{}, R"({"type":"ready"})"},
      {SignalingMessage::Challenge{"n"}, R"({"type":"challenge","nonce":"n"})"},
      {SignalingMessage::Auth{"id", "tag"}, R"({"type":"auth","key_id":"id","tag":"tag"})"},
      // Non-ASCII stays UTF-8; quotes, backslashes and control characters are escaped.
      {SignalingMessage::Rejected{"키 \"bad\" \\ \x01"}, "{\"type\":\"rejected\",\"reason\":\"키 \\\"bad\\\" \\\\ \\u0001\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.message), c.json);
    auto back = parse_signaling_message(c.json);
    ASSERT_TRUE(back.ok()) << c.json;
    EXPECT_EQ(*back, c.message);
  }
}

TEST(SignalingMessageJson, ReaderAcceptsTable) {
  struct Case {
    std::string json;
    SignalingMessage expected;
  };
  const Case cases[] = {
      {R"({"sdp":"s","type":"offer"})", SignalingMessage::Offer{"s", std::nullopt}},
      {R"({"type":"offer","sdp":"s","auth":null})", SignalingMessage::Offer{"s", std::nullopt}},
      {R"({"type":"answer","sdp":"s","auth":"t","extra":[1,{"x":2}]})", SignalingMessage::Answer{"s", "t"}},
      {R"({"type":"candidate","candidate":"c"})", SignalingMessage::Candidate{"c", std::nullopt, std::nullopt}},
      {R"({"type":"candidate","candidate":"c","sdp_mid":null,"sdp_mline_index":0})", SignalingMessage::Candidate{"c", std::nullopt, 0}},
      {R"({"type":"candidate","candidate":"c","sdp_mline_index":65535})", SignalingMessage::Candidate{"c", std::nullopt, 65535}},
      {R"({"type":"ready","nonce":"ignored"})", SignalingMessage::Ready{}},
      {" \n\t{\"type\":\"challenge\",\"nonce\":\"n\"}\r\n ", SignalingMessage::Challenge{"n"}},
      // The array form; trailing optional fields may be left out.
      {R"(["offer","s"])", SignalingMessage::Offer{"s", std::nullopt}},
      {R"(["answer","s","t"])", SignalingMessage::Answer{"s", "t"}},
      {R"(["candidate","c",null,7])", SignalingMessage::Candidate{"c", std::nullopt, 7}},
      {R"(["ready"])", SignalingMessage::Ready{}},
      {R"(["auth","k","t"])", SignalingMessage::Auth{"k", "t"}},
  };
  for (const auto& c : cases) {
    auto r = parse_signaling_message(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(SignalingMessageJson, ReaderRejectsTable) {
  const std::string secret = "v=0 o=- SECRET-SDP";
  const std::string cases[] = {
      "",
      "null",
      "\"offer\"",
      R"({"sdp":"s"})",
      R"({"type":"Offer","sdp":"s"})",
      R"({"type":"unknown"})",
      R"({"type":7})",
      R"({"type":"offer","type":"offer","sdp":"s"})",
      R"({"type":"offer","sdp":"s","sdp":"t"})",
      R"({"type":"offer","sdp":null})",
      R"({"type":"offer","sdp":5})",
      R"({"type":"offer","sdp":"s","auth":5})",
      R"({"type":"challenge"})",
      R"({"type":"auth","key_id":"k"})",
      R"({"type":"rejected","reason":["r"]})",
      R"({"type":"candidate","candidate":"c","sdp_mline_index":65536})",
      R"({"type":"candidate","candidate":"c","sdp_mline_index":-1})",
      R"({"type":"candidate","candidate":"c","sdp_mline_index":1.0})",
      R"({"type":"candidate","candidate":"c","sdp_mline_index":1e2})",
      R"({"type":"candidate","candidate":"c","sdp_mline_index":"1"})",
      R"({"type":"candidate","candidate":"c","sdp_mid":3})",
      R"({"type":"ready"} x)",
      R"({"type":"ready"}{"type":"ready"})",
      R"(["offer"])",
      R"(["ready","extra"])",
      R"(["offer","s","t","u"])",
      R"([])",
      R"([7])",
      "{\"type\":\"offer\",\"sdp\":\"" + secret + "\",\"auth\":[]}",
      std::string(40, '[') + std::string(40, ']'),
  };
  for (const auto& c : cases) {
    auto r = parse_signaling_message(c);
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos);
  }
}

}  // namespace
