/*
 * Produces what a test host sends besides its picture, a beeping tone as ADPCM packets and cursor
 * shapes as PNG images, and turns received scan codes into readable names. No running state is
 * kept between calls: the caller passes an index, from which the place in the tone or the choice
 * of shape follows. cursor_shape draws into an RGBA buffer and hands it to encode_png, which
 * builds the file from the chunk and checksum helpers.
 */
#include "host_feeds.hpp"

#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace lumaphore::dev_stack {

// The first 8 packets of each 100 carry the tone and the other 92 are silent: index 107 leaves 7
// and beeps, index 108 leaves 8 and doesn't. Silent packets are still full length, so the stream
// has no gaps.
protocol::AudioPacket tone_packet(std::uint64_t packet_index) {
  constexpr double kFrequency = 440.0;
  constexpr double kAmplitude = 0.15 * 32767;
  constexpr std::uint64_t kPeriodPackets = 100;  // 2 s
  constexpr std::uint64_t kBeepPackets = 8;      // 160 ms
  protocol::Bytes pcm;
  pcm.reserve(kToneFramesPerPacket * 4);
  const bool beeping = packet_index % kPeriodPackets < kBeepPackets;
  for (int i = 0; i < kToneFramesPerPacket; ++i) {
    // Time is taken from the absolute frame number, not from the packet's start, so the sine
    // continues without a jump, and a click, between packets.
    const double t = static_cast<double>(packet_index * kToneFramesPerPacket + i) / kToneRate;
    const auto sample =
        beeping ? static_cast<std::int16_t>(kAmplitude * std::sin(2 * std::numbers::pi * kFrequency * t)) : 0;
    for (int channel = 0; channel < 2; ++channel) {
      // Low byte first, the same sample for both channels: -2 becomes FE FF.
      pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
    }
  }
  protocol::AudioPacket packet;
  packet.format = protocol::AudioFormat::ImaAdpcmStereo;
  packet.first = static_cast<std::uint32_t>(packet_index);
  packet.data = protocol::adpcm_encode_stereo(pcm);
  return packet;
}

namespace {

// The PNG checksum. The value is inverted on entry and on return, so passing an earlier result as
// `crc` continues it over further data.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Entry 128 shows the steps: seven shifts bring it to 1, and the eighth step gives
      // 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Most significant byte first, as PNG requires: 24 becomes 00 00 00 18.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length counts the body alone, while the checksum covers type and body. `type` must have at
// least four characters.
void chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& body) {
  put_u32(png, static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  png.insert(png.end(), typed.begin(), typed.end());
  put_u32(png, crc32(typed.data(), typed.size()));
}

}  // namespace

// `rgba` must hold width x height x 4 bytes, which isn't checked. The pixels are stored
// uncompressed, so no compression library is needed and the output is slightly larger than the
// input.
std::vector<std::uint8_t> encode_png(int width, int height, const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  chunk(png, "IHDR", header);

  std::vector<std::uint8_t> raw;  // each row led by filter type 0
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + y * width * 4, rgba.begin() + (y + 1) * width * 4);
  }
  std::vector<std::uint8_t> z = {0x78, 0x01};
  // The Adler-32 checksum of the unpacked rows, which closes the zlib stream with `b` in the upper
  // half.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block's length has 16 bits, hence the split at 65535 bytes. The test for `at == 0`
  // lets empty data still produce the final block that the stream needs.
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n & 0xFF));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    // The length is followed by its complement: 2328 bytes, a 24x24 image, give 18 09 and then E7
    // F6.
    z.push_back(static_cast<std::uint8_t>(~n & 0xFF));
    z.push_back(static_cast<std::uint8_t>((~n >> 8) & 0xFF));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (last) break;
  }
  put_u32(z, (b << 16) | a);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

// `index` must not be negative; the session's counter starts at 0 and the remainder makes the
// shapes repeat.
protocol::CursorShape cursor_shape(int index) {
  constexpr int kSize = 24;
  std::vector<std::uint8_t> rgba(kSize * kSize * 4, 0);
  // Points outside the image are ignored. Drawn pixels are opaque, black for the outline and white
  // otherwise; the rest stays transparent.
  auto set = [&](int x, int y, bool outline) {
    if (x < 0 || y < 0 || x >= kSize || y >= kSize) return;
    auto* p = &rgba[(y * kSize + x) * 4];
    const std::uint8_t v = outline ? 0 : 255;
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
  };
  std::uint16_t hx = 0, hy = 0;
  switch (index % kCursorShapes) {
    case 0:  // arrow
      for (int y = 0; y < 18; ++y) {
        // Each row reaches to y / 2 + 1, so row 10 spans 0 to 6 with black ends, and row 17 is
        // black throughout. The hotspot stays at the tip, 0,0.
        for (int x = 0; x <= y / 2 + 1 && x < 12; ++x) set(x, y, x == 0 || x == y / 2 + 1 || y == 17);
      }
      break;
    case 1:  // text beam
      hx = 12;
      hy = 12;
      for (int y = 2; y < 22; ++y) set(12, y, false);
      for (int x = 8; x <= 16; ++x) {
        set(x, 2, false);
        set(x, 21, false);
      }
      break;
    default:  // cross
      hx = 12;
      hy = 12;
      for (int i = 2; i < 22; ++i) {
        set(i, 12, i % 2 == 0);
        set(12, i, i % 2 == 0);
      }
      break;
  }
  protocol::CursorShape shape;
  // Ids start at 1 and depend on the shape alone, so a repeated shape has the same id.
  shape.id = static_cast<std::uint64_t>(index % kCursorShapes) + 1;
  shape.image = encode_png(kSize, kSize, rgba);
  shape.width = kSize;
  shape.height = kSize;
  shape.hotspot_x = hx;
  shape.hotspot_y = hy;
  return shape;
}

std::string key_name(const protocol::ScanCodeEvent& key) {
  // Indexed by scan code, up to 0x58 for F12, so inserting an entry shifts the names after it.
  // Names aren't unique: 0x0C and 0x4A both give "-".
  static const std::array<const char*, 0x59> kNames = {
      nullptr, "ESC", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-", "=", "BACKSPACE", "TAB",
      "Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P", "[", "]", "ENTER", "CTRL", "A", "S",
      "D", "F", "G", "H", "J", "K", "L", ";", "'", "`", "SHIFT", "\\", "Z", "X", "C", "V",
      "B", "N", "M", ",", ".", "/", "SHIFT", "*", "ALT", "SPACE", "CAPS", "F1", "F2", "F3", "F4", "F5",
      "F6", "F7", "F8", "F9", "F10", "NUMLOCK", "SCROLL", "HOME", "UP", "PGUP", "-", "LEFT", "5", "RIGHT", "+", "END",
      "DOWN", "PGDN", "INS", "DEL", nullptr, nullptr, nullptr, "F11", "F12"};
  std::string name;
  if (key.scan < kNames.size() && kNames[key.scan] != nullptr) {
    name = kNames[key.scan];
  } else if (key.scan == 0x5B || key.scan == 0x5C) {
    name = "CMD";
  } else if (key.scan == 0x9D) {
    name = "CTRL";
  } else if (key.scan == 0xB8) {
    name = "ALT";
  } else {
    name = fmt::format("0X{:02X}", key.scan);
  }
  std::string prefix;
  // A modifier key isn't prefixed with itself: 0x1E with control held gives "CTRL+A", while 0x1D
  // gives "CTRL". Comparing names instead of codes covers 0x9D as well.
  if ((key.modifiers & protocol::kModControl) && name != "CTRL") prefix += "CTRL+";
  if ((key.modifiers & protocol::kModOption) && name != "ALT") prefix += "ALT+";
  if ((key.modifiers & protocol::kModCommand) && name != "CMD") prefix += "CMD+";
  if ((key.modifiers & protocol::kModShift) && name != "SHIFT") prefix += "SHIFT+";
  return prefix + name;
}

}  // namespace lumaphore::dev_stack
