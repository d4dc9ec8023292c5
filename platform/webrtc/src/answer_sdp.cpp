#include "lumaphore/webrtc/answer_sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace lumaphore::webrtc {
namespace {

// SDP bodies are small; anything larger is not an offer we answer.
constexpr std::size_t kMaxSdpBytes = 256 * 1024;
constexpr std::size_t kMaxSdpLines = 4096;

struct Section {
  std::vector<std::string> lines;  // the first is the "m=" line (none for the session part)
};

std::vector<Section> split_sections(std::string_view sdp) {
  std::vector<Section> out(1);
  std::size_t count = 0;
  while (!sdp.empty() && count < kMaxSdpLines) {
    const auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    ++count;
    if (line.starts_with("m=")) out.emplace_back();
    out.back().lines.emplace_back(line);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = text.find(' ');
    out.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  return out;
}

std::optional<unsigned> number(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// "a=<name>:<pt> <rest>": the payload type and the rest, for a line of that attribute.
std::optional<std::pair<unsigned, std::string_view>> pt_attribute(std::string_view line, std::string_view name) {
  if (!line.starts_with("a=") || line.substr(2).substr(0, name.size()) != name) return std::nullopt;
  std::string_view rest = line.substr(2 + name.size());
  if (!rest.starts_with(':')) return std::nullopt;
  rest.remove_prefix(1);
  const auto space = rest.find(' ');
  auto pt = number(rest.substr(0, space));
  if (!pt) return std::nullopt;
  return std::pair{*pt, space == std::string_view::npos ? std::string_view() : rest.substr(space + 1)};
}

bool is_pt_attribute(std::string_view line) {
  for (std::string_view name : {"rtpmap", "fmtp", "rtcp-fb"}) {
    if (pt_attribute(line, name)) return true;
  }
  return line.starts_with("a=rtcp-fb:*");
}

// The value of `key` in a format line ("k=v;k=v"), keys compared without case.
std::optional<std::string_view> fmtp_value(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    const auto semi = fmtp.find(';');
    std::string_view item = fmtp.substr(0, semi);
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view k = item.substr(0, eq);
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return item.substr(eq + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> hex_byte(std::string_view two) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(two.data(), two.data() + two.size(), v, 16);
  if (ec != std::errc() || p != two.data() + two.size() || two.size() != 2) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// What the offer's video section says per payload type.
struct OfferedVideo {
  std::map<unsigned, std::string> encoding;  // upper-case encoding name
  std::map<unsigned, std::string> fmtp;
  std::optional<unsigned> twcc_id;
};

OfferedVideo read_offer(const Section& section) {
  OfferedVideo v;
  for (const auto& line : section.lines) {
    if (auto a = pt_attribute(line, "rtpmap")) {
      v.encoding[a->first] = upper(a->second.substr(0, a->second.find('/')));
    } else if (auto f = pt_attribute(line, "fmtp")) {
      v.fmtp[f->first] = std::string(f->second);
    } else if (line.starts_with("a=extmap:")) {
      auto w = words(std::string_view(line).substr(9));
      if (w.size() >= 2 && w[1] == kTransportWideCcUri) {
        if (auto id = number(w[0].substr(0, w[0].find('/'))); id && *id >= 1 && *id <= 255) v.twcc_id = *id;
      }
    }
  }
  return v;
}

// The format line the answer gives an accepted H.264 payload type: the
// offer's own parameters that describe the format, nothing else.
std::optional<std::string> answer_fmtp(std::optional<std::string_view> offered) {
  if (!offered) return std::nullopt;
  std::vector<std::string> parts;
  if (auto v = fmtp_value(*offered, "level-asymmetry-allowed")) parts.push_back(fmt::format("level-asymmetry-allowed={}", *v));
  if (auto v = fmtp_value(*offered, "packetization-mode")) parts.push_back(fmt::format("packetization-mode={}", *v));
  if (auto v = fmtp_value(*offered, "profile-level-id")) parts.push_back(fmt::format("profile-level-id={}", *v));
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, ";"));
}

Result<Section, std::string> shape_video(const Section& offer, const Section& answer) {
  const OfferedVideo offered = read_offer(offer);
  auto m = words(answer.lines.front());
  // "m=video <port> <proto> <pt>...": a rejected section stays as it is.
  if (m.size() < 3 || m[1] == "0") return answer;

  std::set<unsigned> h264;
  std::set<unsigned> kept;
  for (std::size_t i = 3; i < m.size(); ++i) {
    auto pt = number(m[i]);
    if (!pt) continue;
    auto enc = offered.encoding.find(*pt);
    if (enc == offered.encoding.end() || enc->second != "H264") continue;
    auto f = offered.fmtp.find(*pt);
    if (accepts_h264_format(f == offered.fmtp.end() ? std::nullopt : std::optional<std::string_view>(f->second))) {
      h264.insert(*pt);
      kept.insert(*pt);
    }
  }
  if (h264.empty()) return Err(std::string("the offer has no H.264 format the viewer decodes"));
  // Retransmission types stay when they repair a kept type.
  for (std::size_t i = 3; i < m.size(); ++i) {
    auto pt = number(m[i]);
    if (!pt) continue;
    auto enc = offered.encoding.find(*pt);
    auto f = offered.fmtp.find(*pt);
    if (enc == offered.encoding.end() || enc->second != "RTX" || f == offered.fmtp.end()) continue;
    auto apt = fmtp_value(f->second, "apt");
    if (apt && number(*apt) && h264.count(*number(*apt)) != 0) kept.insert(*pt);
  }

  std::string mline = fmt::format("{} {} {}", m[0], m[1], m[2]);
  for (std::size_t i = 3; i < m.size(); ++i) {
    auto pt = number(m[i]);
    if (pt && kept.count(*pt) != 0) mline += fmt::format(" {}", *pt);
  }

  Section out;
  out.lines.push_back(std::move(mline));
  bool extmap_written = false;
  auto write_extmap = [&] {
    if (extmap_written) return;
    extmap_written = true;
    if (offered.twcc_id) out.lines.push_back(fmt::format("a=extmap:{} {}", *offered.twcc_id, kTransportWideCcUri));
  };
  for (std::size_t i = 1; i < answer.lines.size(); ++i) {
    const std::string& line = answer.lines[i];
    if (line.starts_with("a=extmap:")) continue;
    if (auto rtpmap = pt_attribute(line, "rtpmap")) {
      write_extmap();
      if (kept.count(rtpmap->first) == 0) continue;
      out.lines.push_back(line);
      if (h264.count(rtpmap->first) != 0) {
        auto f = offered.fmtp.find(rtpmap->first);
        if (auto fmtp = answer_fmtp(f == offered.fmtp.end() ? std::nullopt : std::optional<std::string_view>(f->second))) {
          out.lines.push_back(fmt::format("a=fmtp:{} {}", rtpmap->first, *fmtp));
        }
        out.lines.push_back(fmt::format("a=rtcp-fb:{} nack", rtpmap->first));
        out.lines.push_back(fmt::format("a=rtcp-fb:{} nack pli", rtpmap->first));
        if (offered.twcc_id) out.lines.push_back(fmt::format("a=rtcp-fb:{} transport-cc", rtpmap->first));
      }
      continue;
    }
    if (auto fmtp = pt_attribute(line, "fmtp")) {
      // Retransmission types keep theirs; H.264 ones were written above.
      if (kept.count(fmtp->first) != 0 && h264.count(fmtp->first) == 0) out.lines.push_back(line);
      continue;
    }
    if (is_pt_attribute(line)) continue;  // feedback lines are all written above
    out.lines.push_back(line);
  }
  write_extmap();
  return out;
}

}  // namespace

std::optional<H264Profile> h264_profile(std::uint8_t idc, std::uint8_t iop) {
  // Constraint-flag patterns, the first match wins: "x1xx0000" is a mask of
  // the fixed bits and their values.
  struct Pattern {
    std::uint8_t idc, mask, value;
    H264Profile profile;
  };
  static constexpr Pattern kPatterns[] = {
      {0x42, 0x4F, 0x40, H264Profile::ConstrainedBaseline},  // x1xx0000
      {0x4D, 0x8F, 0x80, H264Profile::ConstrainedBaseline},  // 1xxx0000
      {0x58, 0xCF, 0xC0, H264Profile::ConstrainedBaseline},  // 11xx0000
      {0x42, 0x4F, 0x00, H264Profile::Baseline},             // x0xx0000
      {0x58, 0xCF, 0x80, H264Profile::Baseline},             // 10xx0000
      {0x4D, 0xAF, 0x00, H264Profile::Main},                 // 0x0x0000
      {0x64, 0xFF, 0x00, H264Profile::High},                 // 00000000
      {0x64, 0xFF, 0x0C, H264Profile::ConstrainedHigh},      // 00001100
  };
  for (const auto& p : kPatterns) {
    if (p.idc == idc && (iop & p.mask) == p.value) return p.profile;
  }
  return std::nullopt;
}

bool accepts_h264_format(std::optional<std::string_view> fmtp) {
  std::string_view profile_level_id = "42000a";
  unsigned mode = 0;
  if (fmtp) {
    if (auto v = fmtp_value(*fmtp, "profile-level-id")) profile_level_id = *v;
    if (auto v = fmtp_value(*fmtp, "packetization-mode")) {
      auto n = number(*v);
      if (!n) return false;
      mode = *n;
    }
  }
  if (profile_level_id.size() != 6) return false;
  auto idc = hex_byte(profile_level_id.substr(0, 2));
  auto iop = hex_byte(profile_level_id.substr(2, 2));
  if (!idc || !iop || !hex_byte(profile_level_id.substr(4, 2))) return false;
  const auto profile = h264_profile(*idc, *iop);
  if (!profile) return false;
  return std::any_of(kAcceptedH264Formats.begin(), kAcceptedH264Formats.end(), [&](const H264Format& f) {
    return f.profile == *profile && f.packetization_mode == mode;
  });
}

std::vector<std::string> sdp_lines_starting_with(std::string_view sdp, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& section : split_sections(sdp)) {
    for (const auto& line : section.lines) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
  }
  return out;
}

Result<std::string, std::string> shape_answer(std::string_view offer, std::string_view answer) {
  if (offer.size() > kMaxSdpBytes || answer.size() > kMaxSdpBytes) return Err(std::string("SDP too large"));
  const auto offered = split_sections(offer);
  auto sections = split_sections(answer);
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (!sections[i].lines.front().starts_with("m=video ")) continue;
    if (i >= offered.size() || !offered[i].lines.front().starts_with("m=video ")) {
      return Err(std::string("the answer's media sections do not match the offer's"));
    }
    LUMAPHORE_TRY(sections[i], shape_video(offered[i], sections[i]));
  }
  std::string out;
  out.reserve(answer.size() + 256);
  for (const auto& section : sections) {
    for (const auto& line : section.lines) {
      out += line;
      out += "\r\n";
    }
  }
  return out;
}

}  // namespace lumaphore::webrtc
