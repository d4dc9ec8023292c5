/*
 * Converts quality settings between text and their one-byte values. Both parse functions go
 * through lookup, which normalises the input and scans a table of accepted spellings, so an
 * unknown word gives nullopt. The name functions go back through a switch and give one spelling
 * per value; that spelling is also in the matching table, so a name parses back to the same value.
 */
#include "lumaphore/protocol/stream.hpp"

#include "lumaphore/base/text.hpp"

#include <array>
#include <string>

namespace lumaphore::protocol {
namespace {

std::string normalise(std::string_view name) {
  std::string out(trim_unicode_space(name));
  // Folds ASCII letters only, whatever the locale: "Auto_Speed" becomes "auto_speed", and bytes of
  // other characters stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Name {
  std::string_view text;
  std::uint8_t value;
};

// Keys must be lower case, because lookup compares them with normalised input. "auto" here means
// AutoQuality, while the audio table has a separate Auto value.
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
  // Blank input counts as unknown, not as a default.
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
  // Reached only when value_ holds none of the four enumerators.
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
