/*
 * Checks how quality settings given as text become enum values and back. Parsing trims white space
 * at both ends, folds ASCII case and then compares the whole name with a set of aliases; anything
 * else gives nullopt, not a default, so the caller has to choose the fallback. Video and audio
 * keep separate alias sets.
 */
#include <gtest/gtest.h>

#include "lumaphore/protocol/stream.hpp"

namespace lumaphore::protocol {
namespace {

TEST(StreamPreferences, VideoNames) {
  struct Case {
    std::string_view name;
    std::optional<VideoQualityMode> expected;
  };
  // A bare "auto" means AutoQuality, not AutoSpeed. Only outer white space is dropped, so "data
  // saver" with an inner space fails.
  const std::vector<Case> cases = {
      {"data_saver", VideoQualityMode::DataSaver},  {"datasaver", VideoQualityMode::DataSaver},
      {"saver", VideoQualityMode::DataSaver},       {"auto_speed", VideoQualityMode::AutoSpeed},
      {"autospeed", VideoQualityMode::AutoSpeed},   {"speed", VideoQualityMode::AutoSpeed},
      {"auto_quality", VideoQualityMode::AutoQuality}, {"autoquality", VideoQualityMode::AutoQuality},
      {"quality", VideoQualityMode::AutoQuality},   {"auto", VideoQualityMode::AutoQuality},
      {"high_quality", VideoQualityMode::HighQuality}, {"highquality", VideoQualityMode::HighQuality},
      {"  High_Quality\n", VideoQualityMode::HighQuality}, {"HIGH", VideoQualityMode::HighQuality},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\u00A0speed\u3000", VideoQualityMode::AutoSpeed},
      {"data saver", std::nullopt}, {"ultra", std::nullopt}, {"", std::nullopt}, {" \t\n", std::nullopt},
      // Only ASCII letters fold: a non-ASCII capital stays and does not match.
      {"hİgh", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = VideoQualityMode::parse(c.name);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(StreamPreferences, AudioNames) {
  struct Case {
    std::string_view name;
    std::optional<AudioQualityPreference> expected;
  };
  // "adpcm" ends in "pcm" but gives DataSaver, so a match on part of a name would go wrong.
  // "saver" alone is a video alias only.
  const std::vector<Case> cases = {
      {"auto", AudioQualityPreference::Auto},          {"pcm", AudioQualityPreference::Lossless},
      {"PCM", AudioQualityPreference::Lossless},       {"lossless", AudioQualityPreference::Lossless},
      {"adpcm", AudioQualityPreference::DataSaver},    {"adpcm ", AudioQualityPreference::DataSaver},
      {"data_saver", AudioQualityPreference::DataSaver}, {"datasaver", AudioQualityPreference::DataSaver},
      {"saver", std::nullopt},                          {"", std::nullopt},
      {"\u00A0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = AudioQualityPreference::parse(c.name);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Shows that name() yields something parse() accepts, not its spelling: an alias such as "saver"
// would pass too. The lists are written by hand, so a new value must be added to them.
TEST(StreamPreferences, CanonicalNamesParseBack) {
  for (auto m : {VideoQualityMode::DataSaver, VideoQualityMode::AutoSpeed, VideoQualityMode::AutoQuality,
                 VideoQualityMode::HighQuality})
    EXPECT_EQ(VideoQualityMode::parse(VideoQualityMode(m).name()), VideoQualityMode(m));
  for (auto p : {AudioQualityPreference::Auto, AudioQualityPreference::Lossless, AudioQualityPreference::DataSaver})
    EXPECT_EQ(AudioQualityPreference::parse(AudioQualityPreference(p).name()), AudioQualityPreference(p));
}

}  // namespace
}  // namespace lumaphore::protocol
