#pragma once

// What a development host sends besides its picture, and how it names the
// keys it receives: a beeping tone as stereo ADPCM audio packets, cursor
// shapes as PNG images, and key names of PC set-1 scan codes.

#include <cstdint>
#include <string>
#include <vector>

#include "lumaphore/protocol/audio.hpp"
#include "lumaphore/protocol/input.hpp"

namespace lumaphore::dev_stack {

inline constexpr int kToneRate = 48000;
inline constexpr int kToneFramesPerPacket = 960;  // 20 ms

// The tone's next packet: a 440 Hz beep of 150 ms every 2 s, silence
// between. `packet_index` counts packets from the start of the session.
protocol::AudioPacket tone_packet(std::uint64_t packet_index);

// The cursor shapes a host cycles through (an arrow, a text beam, a cross).
inline constexpr int kCursorShapes = 3;
protocol::CursorShape cursor_shape(int index);

// An RGBA image as PNG bytes (stored, uncompressed blocks).
std::vector<std::uint8_t> encode_png(int width, int height, const std::vector<std::uint8_t>& rgba);

// "A", "ENTER", "CTRL+C", or "0X5A" for a code without a name.
std::string key_name(const protocol::ScanCodeEvent& key);

}  // namespace lumaphore::dev_stack
