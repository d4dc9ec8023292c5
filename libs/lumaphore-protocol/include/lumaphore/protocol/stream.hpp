#pragma once

// The viewer's stream tuning wishes: a video quality mode and an audio quality
// preference, sent together in InputEvent::StreamPreferences.
//
// Both are enums with a parser attached: VideoQualityMode::HighQuality names a
// value, VideoQualityMode::parse("high") finds one.

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaphore::protocol {

class VideoQualityMode {
 public:
  enum Value : std::uint8_t { DataSaver = 0, AutoSpeed = 1, AutoQuality = 2, HighQuality = 3 };
  static constexpr std::uint32_t kCount = 4;

  constexpr VideoQualityMode(Value v = AutoQuality) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }                // NOLINT: switchable
  constexpr std::uint32_t index() const { return value_; }

  // Surrounding Unicode white space is ignored and ASCII letters are folded
  // to lower case; names outside the table give nullopt.
  static std::optional<VideoQualityMode> parse(std::string_view name);
  std::string_view name() const noexcept;

 private:
  Value value_;
};

class AudioQualityPreference {
 public:
  enum Value : std::uint8_t { Auto = 0, Lossless = 1, DataSaver = 2 };
  static constexpr std::uint32_t kCount = 3;

  constexpr AudioQualityPreference(Value v = Auto) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }              // NOLINT: switchable
  constexpr std::uint32_t index() const { return value_; }

  static std::optional<AudioQualityPreference> parse(std::string_view name);
  std::string_view name() const noexcept;

 private:
  Value value_;
};

struct StreamPreferences {
  VideoQualityMode video;
  AudioQualityPreference audio;
  bool operator==(const StreamPreferences& o) const { return video == o.video && audio == o.audio; }
};

}  // namespace lumaphore::protocol
