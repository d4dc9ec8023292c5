#pragma once

// FFmpeg's QuickTime IMA ADPCM decoder as an independent reference for our
// stereo ADPCM decoder. Its per-sample step is the same shift-and-add form;
// only the packing differs:
//
//   ours:       6-byte header (both channel states), then one byte per stereo
//               frame, left code in the high nibble, right in the low one;
//   QuickTime:  per 64 frames and per channel one 34-byte block: a big-endian
//               16-bit header (predictor with its low 7 bits replaced by the
//               step index), then 32 bytes of codes, low nibble first.
//
// The QuickTime decoder keeps its own full-precision state from block to
// block when a header's step index equals its own and the header predictor
// is within 127 of its own predictor, so re-packed headers taken from our
// running state continue exactly. A fresh decoder takes the first header as
// it is, which is exact when the packet's header predictors are multiples
// of 128.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "lumaphore/protocol/audio.hpp"

namespace lumaphore::protocol::reference {

inline constexpr std::size_t kQtBlockFrames = 64;
inline constexpr std::size_t kQtBlockBytes = 34;

// Re-packs one stereo ADPCM packet into QuickTime blocks (two per 64
// frames); a last partial block is padded with zero codes.
inline std::vector<std::uint8_t> repack_as_quicktime(ByteView packet) {
  if (packet.size() <= kAdpcmHeaderBytes) return {};
  auto le16 = [](const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
  };
  AdpcmChannelState state[2] = {
      {le16(packet.data()), std::min<int>(packet[2], kAdpcmMaxStepIndex)},
      {le16(packet.data() + 3), std::min<int>(packet[5], kAdpcmMaxStepIndex)}};
  const std::uint8_t* codes = packet.data() + kAdpcmHeaderBytes;
  const std::size_t frames = packet.size() - kAdpcmHeaderBytes;
  const std::size_t blocks = (frames + kQtBlockFrames - 1) / kQtBlockFrames;

  std::vector<std::uint8_t> out(blocks * 2 * kQtBlockBytes + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (int ch = 0; ch < 2; ++ch) {
      std::uint8_t* block = out.data() + (b * 2 + static_cast<std::size_t>(ch)) * kQtBlockBytes;
      const auto header = static_cast<std::uint16_t>((static_cast<std::uint16_t>(state[ch].predictor) & 0xFF80) |
                                                     state[ch].step_index);
      block[0] = static_cast<std::uint8_t>(header >> 8);
      block[1] = static_cast<std::uint8_t>(header);
      for (std::size_t m = 0; m < kQtBlockFrames; ++m) {
        const std::size_t frame = b * kQtBlockFrames + m;
        std::uint8_t code = 0;
        if (frame < frames) code = ch == 0 ? codes[frame] >> 4 : codes[frame] & 0x0F;
        block[2 + m / 2] |= static_cast<std::uint8_t>(m % 2 == 0 ? code : code << 4);
        state[ch].decode_sample(code);
      }
    }
  }
  out.resize(blocks * 2 * kQtBlockBytes);
  return out;
}

// One FFmpeg decoder instance (fresh state) for 48 kHz stereo blocks.
class QuickTimeImaDecoder {
 public:
  QuickTimeImaDecoder() {
    av_log_set_level(AV_LOG_ERROR);  // "Multiple frames in a packet" is expected
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_QT);
    if (codec == nullptr) throw std::runtime_error("no QuickTime IMA ADPCM decoder");
    ctx_ = avcodec_alloc_context3(codec);
    av_channel_layout_default(&ctx_->ch_layout, 2);
    ctx_->sample_rate = 48000;
    ctx_->block_align = static_cast<int>(2 * kQtBlockBytes);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) throw std::runtime_error("cannot open decoder");
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~QuickTimeImaDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  QuickTimeImaDecoder(const QuickTimeImaDecoder&) = delete;
  QuickTimeImaDecoder& operator=(const QuickTimeImaDecoder&) = delete;

  // Decodes blocks (padded by AV_INPUT_BUFFER_PADDING_SIZE behind `size`)
  // into interleaved samples written at `out` (or nowhere when it is null);
  // returns the frame count.
  std::size_t decode(const std::uint8_t* blocks, std::size_t size, std::int16_t* out) {
    packet_->data = const_cast<std::uint8_t*>(blocks);
    packet_->size = static_cast<int>(size);
    if (avcodec_send_packet(ctx_, packet_) < 0) throw std::runtime_error("send_packet failed");
    std::size_t frames = 0;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      if (frame_->format != AV_SAMPLE_FMT_S16P) throw std::runtime_error("unexpected sample format");
      if (out == nullptr) {
        frames += static_cast<std::size_t>(frame_->nb_samples);
        continue;
      }
      const auto* left = reinterpret_cast<const std::int16_t*>(frame_->data[0]);
      const auto* right = reinterpret_cast<const std::int16_t*>(frame_->data[1]);
      for (int i = 0; i < frame_->nb_samples; ++i) {
        out[2 * frames] = left[i];
        out[2 * frames + 1] = right[i];
        ++frames;
      }
    }
    return frames;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace lumaphore::protocol::reference
