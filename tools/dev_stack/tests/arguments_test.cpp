// The development stack's command line and the hosts' bit rate.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumaphore/dev_stack/dev_stack.hpp"

namespace lumaphore::dev_stack {
namespace {

// Puts a program name in front, as in a real argv, so that the tests list only the options
// themselves.
Result<void, std::string> parse(std::vector<const char*> args, DevStackOptions& options) {
  args.insert(args.begin(), "lumaphore_dev_stack");
  return parse_arguments(static_cast<int>(args.size()), args.data(), options);
}

TEST(DevStackArguments, SizeFpsAndMotion) {
  DevStackOptions options;
  ASSERT_TRUE(parse({}, options).ok());
  EXPECT_EQ(options.width, 1280);
  EXPECT_EQ(options.height, 720);
  EXPECT_EQ(options.fps, 30);
  EXPECT_FALSE(options.full_motion);
  EXPECT_EQ(options.state_file, "");
  EXPECT_EQ(options.ctrl_delay, std::chrono::milliseconds(0));

  // Parses into the same object, so these values must overwrite the ones checked above. Port 0 is
  // accepted.
  ASSERT_TRUE(parse({"--size", "1920x1080", "--fps", "60", "--full-motion", "--port", "0", "--pairing-delay", "10",
                     "--state", "/run/dev-stack-state.json", "--ctrl-delay", "800"},
                    options)
                  .ok());
  EXPECT_EQ(options.state_file, "/run/dev-stack-state.json");
  EXPECT_EQ(options.width, 1920);
  EXPECT_EQ(options.height, 1080);
  EXPECT_EQ(options.fps, 60);
  EXPECT_TRUE(options.full_motion);
  EXPECT_EQ(options.port, 0);
  EXPECT_EQ(options.pairing_approves_after, std::chrono::milliseconds(10));
  EXPECT_EQ(options.ctrl_delay, std::chrono::milliseconds(800));
}

TEST(DevStackArguments, RefusesWhatItCannotTake) {
  // Covers malformed sizes, an odd width, values out of range, an unknown option, and options
  // whose value is missing or empty.
  const std::vector<std::vector<const char*>> cases = {
      {"--size", "1920"},       {"--size", "1920x"},     {"--size", "x1080"},    {"--size", "1921x1080"},
      {"--size", "8192x1080"},  {"--size", "8x8"},       {"--size", "1920x1080x3"}, {"--fps", "0"},
      {"--fps", "121"},         {"--fps", "30.5"},       {"--fps"},              {"--port", "70000"},
      {"--pairing-delay", "-1"}, {"--colour", "red"},   {"--state"},            {"--state", ""},
      {"--ctrl-delay", "60001"}, {"--ctrl-delay", "soon"},
  };
  for (const auto& c : cases) {
    DevStackOptions options;
    auto r = parse(c, options);
    EXPECT_FALSE(r.ok()) << c[0] << " " << (c.size() > 1 ? c[1] : "");
    // A refused command line must leave the defaults alone: "1920x1080x3", for example, may not
    // leave a width of 1920 behind.
    EXPECT_EQ(options.width, 1280);
    EXPECT_EQ(options.fps, 30);
  }
}

TEST(DevStackArguments, BitRateGrowsWithPixelsPerSecond) {
  // 1280x720 at 30 fps is 27,648,000 pixels per second. 320x240 has a twelfth of that yet expects
  // the same 4000, so the rate has a floor. 1920x1080 at 60 has 4.5 times as many, and 4.5 * 4000
  // is 18000.
  EXPECT_EQ(host_bitrate_kbps(1280, 720, 30), 4000u);
  EXPECT_EQ(host_bitrate_kbps(320, 240, 30), 4000u);
  EXPECT_EQ(host_bitrate_kbps(1920, 1080, 60), 18000u);
}

}  // namespace
}  // namespace lumaphore::dev_stack
