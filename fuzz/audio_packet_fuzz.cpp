// Audio packets as they arrive on the "audio" data channel, and the ADPCM
// decoder on whatever data they carry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumaphore/protocol/audio.hpp"

using namespace lumaphore::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);

  auto packet = decode_audio_packet(input);
  if (packet.ok()) {
    // What decodes encodes back to a prefix of the input that decodes the same.
    Bytes again;
    Writer w(again);
    encode(w, *packet);
    if (again.size() > size) std::abort();
    auto twice = decode_audio_packet(again);
    if (!twice.ok() || !(*twice == *packet)) std::abort();
    if (packet->format == AudioFormat::ImaAdpcmStereo) {
      const Bytes pcm = adpcm_decode_stereo(packet->data);
      if (pcm.size() != adpcm_decoded_size(packet->data.size())) std::abort();
    }
  }

  // The raw bytes as an ADPCM packet; PCM of whole frames re-encodes to a
  // packet of one code byte per frame.
  const Bytes pcm = adpcm_decode_stereo(input);
  if (pcm.size() != adpcm_decoded_size(size)) std::abort();
  if (!pcm.empty() && adpcm_encode_stereo(pcm).size() != kAdpcmHeaderBytes + pcm.size() / 4) std::abort();
  return 0;
}
