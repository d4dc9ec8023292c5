#include "lumaphore/webrtc/answer_sdp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaphore::webrtc {
namespace {

std::vector<std::string> lines_of(const std::string& sdp, std::string_view prefix) {
  return sdp_lines_starting_with(sdp, prefix);
}

std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

const std::string kTwcc = std::string(kTransportWideCcUri);

// A browser's offer: several header extensions, H.264 in Baseline,
// Constrained Baseline, Main and High, each with a retransmission type, and
// the browser's full feedback set; then the data channels.
std::string browser_offer(std::string_view h264_pts = "102 103 108 109 127 125 112 113") {
  return crlf({"v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0 1",
               std::string("m=video 9 UDP/TLS/RTP/SAVPF ") + std::string(h264_pts), "c=IN IP4 0.0.0.0", "a=mid:0",
               "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset",
               "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
               "a=extmap:3 " + kTwcc, "a=sendonly",
               "a=rtpmap:102 H264/90000", "a=rtcp-fb:102 goog-remb", "a=rtcp-fb:102 transport-cc",
               "a=rtcp-fb:102 ccm fir", "a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli",
               "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
               "a=rtpmap:103 rtx/90000", "a=fmtp:103 apt=102",
               "a=rtpmap:108 H264/90000", "a=rtcp-fb:108 ccm fir",
               "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
               "a=rtpmap:109 rtx/90000", "a=fmtp:109 apt=108",
               "a=rtpmap:127 H264/90000", "a=rtcp-fb:127 ccm fir",
               "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
               "a=rtpmap:125 rtx/90000", "a=fmtp:125 apt=127",
               "a=rtpmap:112 H264/90000", "a=rtcp-fb:112 ccm fir",
               "a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032",
               "a=rtpmap:113 rtx/90000", "a=fmtp:113 apt=112",
               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:1",
               "a=sctp-port:5000"});
}

// What the stack answers: the offer's feedback echoed, no format lines, no
// header extensions.
std::string stack_answer(std::string_view pts = "102 103 108 109 127 125 112 113") {
  std::vector<std::string> l = {"v=0", "o=- 3 0 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=group:BUNDLE 0 1",
                                std::string("m=video 9 UDP/TLS/RTP/SAVPF ") + std::string(pts),
                                "c=IN IP4 0.0.0.0", "a=mid:0", "a=recvonly", "a=rtcp-mux"};
  for (const char* pt : {"102", "108", "127", "112"}) {
    l.push_back(std::string("a=rtpmap:") + pt + " H264/90000");
    for (const char* fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}) {
      l.push_back(std::string("a=rtcp-fb:") + pt + " " + fb);
    }
  }
  for (auto [rtx, apt] : {std::pair{"103", "102"}, {"109", "108"}, {"125", "127"}, {"113", "112"}}) {
    l.push_back(std::string("a=rtpmap:") + rtx + " rtx/90000");
    l.push_back(std::string("a=fmtp:") + rtx + " apt=" + apt);
  }
  l.insert(l.end(), {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:1",
                     "a=sctp-port:5000"});
  std::string out;
  for (auto& x : l) out += x + "\r\n";
  return out;
}

TEST(AnswerSdp, BrowserOfferGetsRegisteredFeedbackExtensionAndProfiles) {
  auto shaped = shape_answer(browser_offer(), stack_answer());
  ASSERT_TRUE(shaped.ok()) << shaped.error();
  const std::string& a = *shaped;
  // Main profile and its retransmission type are gone; the rest keep their order.
  EXPECT_EQ(lines_of(a, "m=video"), std::vector<std::string>{"m=video 9 UDP/TLS/RTP/SAVPF 102 103 108 109 112 113"});
  EXPECT_EQ(lines_of(a, "a=extmap:"), std::vector<std::string>{"a=extmap:3 " + kTwcc});
  EXPECT_EQ(lines_of(a, "a=rtcp-fb:102"),
            (std::vector<std::string>{"a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 transport-cc"}));
  EXPECT_TRUE(lines_of(a, "a=rtcp-fb:127").empty());
  EXPECT_TRUE(lines_of(a, "a=rtcp-fb:103").empty());
  for (const auto& line : lines_of(a, "a=rtcp-fb:")) {
    EXPECT_EQ(line.find("fir"), std::string::npos) << line;
    EXPECT_EQ(line.find("remb"), std::string::npos) << line;
  }
  EXPECT_EQ(lines_of(a, "a=fmtp:102"),
            std::vector<std::string>{"a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"});
  EXPECT_EQ(lines_of(a, "a=fmtp:108"),
            std::vector<std::string>{"a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"});
  EXPECT_EQ(lines_of(a, "a=fmtp:112"),
            std::vector<std::string>{"a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032"});
  EXPECT_EQ(lines_of(a, "a=fmtp:103"), std::vector<std::string>{"a=fmtp:103 apt=102"});
  EXPECT_TRUE(lines_of(a, "a=fmtp:127").empty());
  EXPECT_TRUE(lines_of(a, "a=rtpmap:125").empty());
  // Everything else is the stack's, in its order; lines end in CRLF.
  EXPECT_EQ(lines_of(a, "a=mid:"), (std::vector<std::string>{"a=mid:0", "a=mid:1"}));
  EXPECT_EQ(lines_of(a, "a=recvonly").size(), 1u);
  EXPECT_EQ(lines_of(a, "m=application").size(), 1u);
  EXPECT_EQ(a.find("\n\n"), std::string::npos);
  EXPECT_EQ(a.find('\n'), a.find("\r\n") + 1);
}

TEST(AnswerSdp, MainOnlyOfferIsRefused) {
  auto shaped = shape_answer(browser_offer("127 125"), stack_answer("127 125"));
  ASSERT_FALSE(shaped.ok());
  EXPECT_EQ(shaped.error(), "the offer has no H.264 format the viewer decodes");
}

TEST(AnswerSdp, OfferWithoutTransportExtensionGetsNoTransportFeedback) {
  std::string offer = browser_offer();
  const std::string ext = "a=extmap:3 " + kTwcc + "\r\n";
  offer.erase(offer.find(ext), ext.size());
  auto shaped = shape_answer(offer, stack_answer());
  ASSERT_TRUE(shaped.ok()) << shaped.error();
  EXPECT_TRUE(lines_of(*shaped, "a=extmap:").empty());
  EXPECT_EQ(lines_of(*shaped, "a=rtcp-fb:102"),
            (std::vector<std::string>{"a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli"}));
}

TEST(AnswerSdp, AcceptedFormats) {
  struct Case {
    std::optional<std::string_view> fmtp;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, true},  // 42000a, mode 0
      {"packetization-mode=1", true},
      {"profile-level-id=42001f;packetization-mode=1", true},
      {"profile-level-id=42E01F;packetization-mode=0", true},
      {"profile-level-id=42e00a", true},  // level asymmetry: the level is not compared
      {"profile-level-id=42c01e;packetization-mode=1", true},  // constrained baseline as encoders flag it
      {"profile-level-id=4de01f;packetization-mode=1", true},  // constrained baseline under Main's idc
      {"profile-level-id=640033;packetization-mode=1", true},
      {"profile-level-id=64001f;packetization-mode=1", true},
      {"profile-level-id=640032", false},  // High only in mode 1
      {"profile-level-id=4d001f;packetization-mode=1", false},
      {"profile-level-id=640c1f;packetization-mode=1", false},  // constrained high
      {"profile-level-id=4d401f;packetization-mode=1", false},  // main
      {"profile-level-id=f4001f;packetization-mode=1", false},
      {"profile-level-id=42001f;packetization-mode=2", false},
      {"profile-level-id=4200;packetization-mode=1", false},
      {"profile-level-id=42zz1f;packetization-mode=1", false},
      {"profile-level-id=42001f;packetization-mode=x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts_h264_format(c.fmtp), c.accepted) << c.fmtp.value_or("(none)");
  }
}

TEST(AnswerSdp, MismatchedSectionsAreAnError) {
  const std::string offer = crlf({"v=0", "s=-", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"});
  EXPECT_FALSE(shape_answer(offer, stack_answer()).ok());
  EXPECT_FALSE(shape_answer(std::string(300 * 1024, 'a'), stack_answer()).ok());
}

}  // namespace
}  // namespace lumaphore::webrtc
