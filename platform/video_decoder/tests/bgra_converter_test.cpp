// The conversion of decoder pictures to BGRA, at their own size and scaled
// in the same pass to the area they are shown in.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../src/bgra_converter.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace lumaphore::platform::video_decoder {
namespace {

// A limited-range BT.601 colour and the BGRA it converts to.
struct Colour {
  std::uint8_t y, u, v;
  std::uint32_t rgb;
};
constexpr Colour kWhite{235, 128, 128, 0xFFFFFF};
constexpr Colour kBlack{16, 128, 128, 0x000000};
constexpr Colour kRed{81, 90, 240, 0xFF0000};
constexpr Colour kBlue{41, 240, 110, 0x0000FF};

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// A 4:2:0 picture in four quadrants: white, black over red, blue (the left
// half is the wider one when the width is odd).
Frame quadrants(int width, int height) {
  Frame f(av_frame_alloc());
  f->width = width;
  f->height = height;
  f->format = AV_PIX_FMT_YUV420P;
  f->colorspace = AVCOL_SPC_SMPTE170M;  // BT.601 also for HD sizes
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  const auto colour = [&](int x, int y) {
    const bool right = x >= (width + 1) / 2;
    const bool bottom = y >= (height + 1) / 2;
    return bottom ? (right ? kBlue : kRed) : (right ? kBlack : kWhite);
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = colour(x, y).y;
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      const Colour c = colour(2 * x, 2 * y);
      f->data[1][y * f->linesize[1] + x] = c.u;
      f->data[2][y * f->linesize[2] + x] = c.v;
    }
  }
  return f;
}

// A 4:2:0 picture with different samples nearly everywhere (a band put in
// the wrong place shows), different for each `seed`.
Frame noise(int width, int height, std::uint32_t seed) {
  Frame f(av_frame_alloc());
  f->width = width;
  f->height = height;
  f->format = AV_PIX_FMT_YUV420P;
  f->colorspace = AVCOL_SPC_BT709;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? width : (width + 1) / 2;
    const int h = p == 0 ? height : (height + 1) / 2;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        f->data[p][y * f->linesize[p] + x] = static_cast<std::uint8_t>(16 + (seed >> 24) % 220);
      }
    }
  }
  return f;
}

bool same_pixels(const pixel_buffer::PixelBuffer& a, const pixel_buffer::PixelBuffer& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (std::uint32_t y = 0; y < a.height(); ++y) {
    if (std::memcmp(a.data() + y * a.bytes_per_row(), b.data() + y * b.bytes_per_row(), a.width() * 4) != 0)
      return false;
  }
  return true;
}

// The ids of this process's threads with this name.
std::set<std::string> threads_named(const std::string& name) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ids.insert(task.path().filename().string());
  }
  return ids;
}

PictureSize size_of(const pixel_buffer::PixelBuffer& p) {
  return PictureSize{static_cast<int>(p.width()), static_cast<int>(p.height())};
}

std::uint32_t rgb_at(const pixel_buffer::PixelBuffer& p, int x, int y) {
  const std::uint8_t* px = p.data() + static_cast<std::size_t>(y) * p.bytes_per_row() + static_cast<std::size_t>(x) * 4;
  return static_cast<std::uint32_t>(px[2]) << 16 | static_cast<std::uint32_t>(px[1]) << 8 | px[0];
}

// Each channel within `tolerance` (the conversion rounds, the scaler filters).
bool near(std::uint32_t got, std::uint32_t want, int tolerance = 6) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > tolerance)
      return false;
  }
  return true;
}

// The middle of each quadrant of the converted picture has its colour.
void expect_quadrants(const pixel_buffer::PixelBuffer& p) {
  const int w = static_cast<int>(p.width());
  const int h = static_cast<int>(p.height());
  const struct {
    int x, y;
    std::uint32_t rgb;
  } probes[] = {{w / 4, h / 4, kWhite.rgb}, {w - 1 - w / 4, h / 4, kBlack.rgb},
                {w / 4, h - 1 - h / 4, kRed.rgb}, {w - 1 - w / 4, h - 1 - h / 4, kBlue.rgb}};
  for (const auto& at : probes) {
    EXPECT_TRUE(near(rgb_at(p, at.x, at.y), at.rgb))
        << std::hex << "0x" << rgb_at(p, at.x, at.y) << " at " << std::dec << at.x << "," << at.y << " of " << w
        << "x" << h << ", want 0x" << std::hex << at.rgb;
  }
}

TEST(FittedSize, OwnSizeWhenItFitsElseTheLargestOfItsAspect) {
  const struct {
    PictureSize picture, area, want;
  } cases[] = {
      {{1920, 1080}, {960, 640}, {960, 540}},     // letterbox: bands above and below
      {{1920, 1080}, {800, 600}, {800, 450}},
      {{1920, 1080}, {1280, 1080}, {1280, 720}},
      {{1080, 1920}, {960, 640}, {360, 640}},     // pillarbox
      {{1920, 1080}, {1920, 1200}, {1920, 1080}},  // fits: never scaled up
      {{1280, 720}, {1920, 1080}, {1280, 720}},
      {{1920, 1080}, {0, 0}, {1920, 1080}},       // area unknown
      {{1920, 1080}, {960, 0}, {1920, 1080}},
      {{33, 17}, {10, 10}, {10, 5}},              // odd sides round to the nearest pixel
      {{1921, 1081}, {960, 540}, {960, 540}},
      {{1920, 1080}, {1279, 720}, {1278, 720}},   // from 64 pixels on, even sides that fit
      {{1920, 1080}, {1280, 719}, {1278, 718}},
      {{1920, 1080}, {1001, 1001}, {1000, 564}},  // the even length that fits, else the nearer
      {{4000, 10}, {100, 100}, {100, 1}},         // never below one pixel
      {{10, 4000}, {100, 100}, {1, 100}},
  };
  for (const auto& c : cases) {
    const PictureSize got = fitted_size(c.picture, c.area);
    EXPECT_EQ(got, c.want) << c.picture.width << "x" << c.picture.height << " in " << c.area.width << "x"
                           << c.area.height << " gave " << got.width << "x" << got.height;
  }
}

TEST(BgraConverter, ConvertsAtTheSizeItIsShownAndKeepsTheSourceSize) {
  const struct {
    PictureSize picture, area, want;
  } cases[] = {
      {{64, 32}, {0, 0}, {64, 32}},        // own size, unscaled
      {{64, 32}, {128, 128}, {64, 32}},    // a larger area: own size
      {{64, 32}, {32, 32}, {32, 16}},      // halved, letterboxed by the view
      {{64, 32}, {32, 12}, {24, 12}},      // pillarboxed by the view
      {{96, 64}, {40, 40}, {40, 27}},
      {{66, 34}, {40, 40}, {40, 21}},      // odd sides, odd chroma
      {{1920, 1080}, {960, 640}, {960, 540}},
      {{1280, 720}, {1279, 720}, {1278, 720}},  // even sides from 64 pixels on
      {{35, 19}, {0, 0}, {35, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.picture.width << "x" << c.picture.height << " in " << c.area.width
                                      << "x" << c.area.height);
    const Frame f = quadrants(c.picture.width, c.picture.height);
    ASSERT_TRUE(f);
    BgraConverter converter;
    const auto p = converter.convert(*f, c.area);
    ASSERT_TRUE(p);
    EXPECT_EQ(size_of(p), c.want);
    EXPECT_EQ(p.source_width(), static_cast<std::uint32_t>(c.picture.width));
    EXPECT_EQ(p.source_height(), static_cast<std::uint32_t>(c.picture.height));
    expect_quadrants(p);
  }
}

// A 2:1 picture of two vertical halves scaled to 8x4: whole columns keep
// their colour exactly away from the edge between the halves.
TEST(BgraConverter, ScaledPictureKeepsFlatAreasExact) {
  Frame f = quadrants(32, 16);
  ASSERT_TRUE(f);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) f->data[0][y * f->linesize[0] + x] = x < 16 ? kWhite.y : kBlack.y;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      f->data[1][y * f->linesize[1] + x] = 128;
      f->data[2][y * f->linesize[2] + x] = 128;
    }
  }
  BgraConverter converter;
  const auto p = converter.convert(*f, {8, 8});
  ASSERT_TRUE(p);
  ASSERT_EQ(p.width(), 8u);
  ASSERT_EQ(p.height(), 4u);
  for (int y = 0; y < 4; ++y) {
    for (int x : {0, 1, 2}) EXPECT_TRUE(near(rgb_at(p, x, y), 0xFFFFFF, 2)) << x << "," << y;
    for (int x : {5, 6, 7}) EXPECT_TRUE(near(rgb_at(p, x, y), 0x000000, 2)) << x << "," << y;
    EXPECT_EQ(p.data()[static_cast<std::size_t>(y) * p.bytes_per_row() + 3], 0xFF);  // opaque
  }
}

// The area changes between pictures (the window is resized): each picture
// follows the area of its own conversion, and a picture still held keeps
// its size and pixels while later ones are converted.
TEST(BgraConverter, FollowsTheAreaFromPictureToPicture) {
  const Frame f = quadrants(64, 36);
  ASSERT_TRUE(f);
  BgraConverter converter(3);
  const PictureSize areas[] = {{32, 32}, {64, 36}, {16, 16}, {0, 0}, {32, 32}, {200, 100}};
  const PictureSize wants[] = {{32, 18}, {64, 36}, {16, 9}, {64, 36}, {32, 18}, {64, 36}};
  std::vector<pixel_buffer::PixelBuffer> kept;
  for (std::size_t i = 0; i < std::size(areas); ++i) {
    auto p = converter.convert(*f, areas[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(size_of(p), wants[i]) << "picture " << i;
    kept.push_back(std::move(p));
  }
  for (const auto& p : kept) {
    EXPECT_EQ(p.source_width(), 64u);
    expect_quadrants(p);
  }
}

// Pictures converted in bands on several threads are the one-pass picture
// byte for byte: picture after picture on the same converter (its band
// threads kept), and when the size changes to more or fewer bands.
TEST(BgraConverter, BandsGiveTheOnePassPicture) {
  const struct {
    PictureSize picture;
    int threads;
  } cases[] = {
      {{1920, 1080}, 4},  // the streaming case: bands of 272 rows, the last shorter
      {{1280, 720}, 4},
      {{640, 480}, 3},
      {{320, 258}, 4},    // just banded: bands of 80 rows, the last of 18
      {{320, 257}, 4},    // an odd height: one pass
      {{66, 300}, 4},     // odd chroma width
      {{200, 100}, 4},    // too low for bands: one pass on the caller's thread
      {{1920, 1080}, 4},  // bands again after a picture of one
      {{320, 260}, 8},    // six bands of whole chroma rows on eight threads
      {{1920, 1080}, 2},
  };
  std::map<int, std::unique_ptr<BgraConverter>> banded;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.picture.width << "x" << c.picture.height << " on " << c.threads
                                      << " threads");
    auto& converter = banded[c.threads];
    if (!converter) converter = std::make_unique<BgraConverter>(c.threads);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      const Frame f = noise(c.picture.width, c.picture.height, seed);
      ASSERT_TRUE(f);
      BgraConverter one_pass(1);
      const auto want = one_pass.convert(*f);
      const auto got = converter->convert(*f);
      ASSERT_TRUE(want);
      ASSERT_TRUE(got);
      EXPECT_TRUE(same_pixels(got, want)) << "picture " << seed;
    }
  }
}

// The band threads start with the first banded picture, are the same for
// every picture after it and end with the converter.
TEST(BgraConverter, KeepsItsBandThreadsUntilItEnds) {
  const std::string name = "lumaphore-vconv";
  const auto before = threads_named(name);
  const Frame f = noise(1280, 720, 7);
  ASSERT_TRUE(f);
  {
    BgraConverter converter(4);
    ASSERT_TRUE(converter.convert(*f));
    std::set<std::string> started;
    for (const auto& id : threads_named(name)) {
      if (!before.count(id)) started.insert(id);
    }
    EXPECT_EQ(started.size(), 3u);  // the caller converts the first band
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(converter.convert(*f));
    EXPECT_EQ(threads_named(name), [&] {
      auto all = before;
      all.insert(started.begin(), started.end());
      return all;
    }());
  }
  EXPECT_EQ(threads_named(name), before);
}

}  // namespace
}  // namespace lumaphore::platform::video_decoder
