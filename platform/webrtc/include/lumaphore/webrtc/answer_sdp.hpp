#pragma once

// What the viewer's answer says about its video: which H.264 formats it
// decodes, which RTCP feedback it sends and which RTP header extension it
// reads. The stack's own answer echoes much of the offer (feedback types the
// receiver never sends, no format parameters, no header extensions); it is
// brought in line here before it is set and sent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::webrtc {

// The transport-wide sequence-number header extension; the receiver sends
// transport-wide congestion-control feedback for the packets that carry it.
inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// H.264 profiles as profile-level-id names them (RFC 6184): profile_idc
// with the constraint flags that matter.
enum class H264Profile { ConstrainedBaseline, Baseline, Main, ConstrainedHigh, High };

// The profile of the first two bytes of profile-level-id; nullopt for one
// the viewer does not know.
std::optional<H264Profile> h264_profile(std::uint8_t profile_idc, std::uint8_t profile_iop);

// One H.264 format the viewer decodes. The level is not compared (level
// asymmetry is allowed).
struct H264Format {
  H264Profile profile;
  std::uint8_t packetization_mode;
};

// The registered formats 42001f and 42e01f in both modes and 640028 ..
// 640033 in mode 1: Baseline, Constrained Baseline and High. Main profile is
// not among them.
inline constexpr std::array<H264Format, 5> kAcceptedH264Formats{{
    {H264Profile::Baseline, 1},
    {H264Profile::Baseline, 0},
    {H264Profile::ConstrainedBaseline, 1},
    {H264Profile::ConstrainedBaseline, 0},
    {H264Profile::High, 1},
}};

// True when an offered H.264 format line (the text after "a=fmtp:<pt> ",
// or nullopt when the payload type has none) names an accepted format.
// Without profile-level-id the format is 42000a; without packetization-mode
// it is mode 0.
bool accepts_h264_format(std::optional<std::string_view> fmtp);

// Rewrites every video section of `answer` against the same section of
// `offer`:
// - only the offer's H.264 payload types of an accepted format stay (with
//   the retransmission types that repair them); none left is an error;
// - each such payload type answers the offer's profile-level-id,
//   packetization-mode and level-asymmetry-allowed;
// - its RTCP feedback is exactly "nack", "nack pli" and, when the offer
//   carries the transport-wide extension, "transport-cc";
// - the header extensions are exactly the offer's transport-wide
//   sequence-number extension under the offer's id, when it has one.
Result<std::string, std::string> shape_answer(std::string_view offer, std::string_view answer);

// The lines of an SDP text (without their line ends) that start with `prefix`.
std::vector<std::string> sdp_lines_starting_with(std::string_view sdp, std::string_view prefix);

}  // namespace lumaphore::webrtc
