#include "lumaphore/protocol/stream.hpp"

#include <array>
#include <string>

namespace lumaphore::protocol {
namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character at the front of s, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_unicode_white_space(b0) ? 1 : 0;
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len) return 0;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return is_unicode_white_space(c) ? len : 0;
}

// Length of the white-space character at the back of s, or 0.
std::size_t trailing_space(std::string_view s) {
  std::size_t start = s.size();
  // Step back over at most three continuation bytes to the lead byte.
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t len = leading_space(s.substr(start));
  return len == s.size() - start ? len : 0;
}

std::string normalise(std::string_view name) {
  while (std::size_t n = leading_space(name)) name.remove_prefix(n);
  while (std::size_t n = trailing_space(name)) name.remove_suffix(n);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Name {
  std::string_view text;
  std::uint8_t value;
};

constexpr std::array kVideoNames{
    Name{"data_saver", VideoQualityMode::DataSaver},  Name{"datasaver", VideoQualityMode::DataSaver},
    Name{"saver", VideoQualityMode::DataSaver},       Name{"auto_speed", VideoQualityMode::AutoSpeed},
    Name{"autospeed", VideoQualityMode::AutoSpeed},   Name{"speed", VideoQualityMode::AutoSpeed},
    Name{"auto_quality", VideoQualityMode::AutoQuality}, Name{"autoquality", VideoQualityMode::AutoQuality},
    Name{"quality", VideoQualityMode::AutoQuality},   Name{"auto", VideoQualityMode::AutoQuality},
    Name{"high_quality", VideoQualityMode::HighQuality}, Name{"highquality", VideoQualityMode::HighQuality},
    Name{"high", VideoQualityMode::HighQuality},
};

constexpr std::array kAudioNames{
    Name{"auto", AudioQualityPreference::Auto},          Name{"pcm", AudioQualityPreference::Lossless},
    Name{"lossless", AudioQualityPreference::Lossless},  Name{"adpcm", AudioQualityPreference::DataSaver},
    Name{"data_saver", AudioQualityPreference::DataSaver}, Name{"datasaver", AudioQualityPreference::DataSaver},
};

template <std::size_t N>
std::optional<std::uint8_t> lookup(const std::array<Name, N>& table, std::string_view name) {
  std::string key = normalise(name);
  if (key.empty()) return std::nullopt;
  for (const Name& n : table)
    if (n.text == key) return n.value;
  return std::nullopt;
}

}  // namespace

std::optional<VideoQualityMode> VideoQualityMode::parse(std::string_view name) {
  auto v = lookup(kVideoNames, name);
  if (!v) return std::nullopt;
  return VideoQualityMode(static_cast<Value>(*v));
}

std::optional<AudioQualityPreference> AudioQualityPreference::parse(std::string_view name) {
  auto v = lookup(kAudioNames, name);
  if (!v) return std::nullopt;
  return AudioQualityPreference(static_cast<Value>(*v));
}

std::string_view VideoQualityMode::name() const noexcept {
  switch (value_) {
    case DataSaver: return "data_saver";
    case AutoSpeed: return "auto_speed";
    case AutoQuality: return "auto_quality";
    case HighQuality: return "high_quality";
  }
  return "auto_quality";
}

std::string_view AudioQualityPreference::name() const noexcept {
  switch (value_) {
    case Auto: return "auto";
    case Lossless: return "lossless";
    case DataSaver: return "data_saver";
  }
  return "auto";
}

}  // namespace lumaphore::protocol
