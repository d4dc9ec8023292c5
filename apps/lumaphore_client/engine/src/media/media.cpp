/*
 * Wires the process-wide decode pipeline to the rest of the engine and offers the session code
 * thin entry points to it. Access units go in through queue_for_decode, directly or through a
 * sink. What the pipeline produces comes back through the hooks: pictures to publication(),
 * arrival and dequeue times to the shared display timing, latencies to the statistics. The sinks
 * carry the session's generation with every frame or packet.
 */
#include "media/media.hpp"

#include <cstdlib>

#include "core/latency_stats.hpp"
#include "core/log.hpp"
#include "core/video_state.hpp"
#include "lumaphore/network/media.hpp"
#include "lumaphore/video_decoder/ffmpeg.hpp"
#include "media/audio_player.hpp"
#include "media/decode_pipeline.hpp"
#include "media/publication.hpp"

namespace lumaphore::engine::media {

namespace {

constexpr std::string_view kTarget = "lumaphore_engine::video::decode";

// Built by the first caller; C++ makes that initialisation safe when threads race. It is never
// deleted, so no static destructor pulls it from under its thread at exit.
DecodePipeline& pipeline() {
  static DecodePipeline* p = new DecodePipeline(  // lives for the process with its thread
      PipelineHooks{
          .state = &video_state(),
          .backend = &platform::video_decoder::system_decoder(),
          .publish = [](PixelBuffer picture) { publication().decode_and_publish(std::move(picture)); },
          .decoded = [](Instant arrival, Instant dequeued) { shared_display_timing().decoded(arrival, dequeued); },
          .record_latency = [](std::uint64_t viewer_us, std::uint32_t host_us) {
            latency_stats::record(viewer_us, host_us);
          },
          .request_keyframe = [] { network::request_viewer_keyframe(); },
          .getenv = [](const char* name) -> const char* { return std::getenv(name); },
          .now = [] { return std::chrono::steady_clock::now(); },
          .log_info = [](std::string_view line) { log::info(kTarget, "{}", line); },
          .log_warn = [](std::string_view line) { log::warn(kTarget, "{}", line); },
          .display_area = [] { return publication().display_area(); },
      },
      true);
  return *p;
}

}  // namespace

void queue_for_decode(std::uint64_t generation, std::span<const std::uint8_t> access_unit) {
  pipeline().queue_for_decode(generation, access_unit);
}

// The generation is captured by value: a sink that outlives its session still tags frames with the
// old number, so they cannot pass for the next session's.
std::function<void(std::span<const std::uint8_t>)> frame_sink(std::uint64_t generation) {
  return [generation](std::span<const std::uint8_t> access_unit) { queue_for_decode(generation, access_unit); };
}

void drop_decoder() { pipeline().drop_decoder(); }

// Only raises a flag in the shared video state; unlike drop_decoder, it neither touches the
// pipeline nor builds it.
void request_decoder_reset() { video_state().reset_decoder.store(true); }

std::function<void(protocol::AudioPacket)> audio_sink(std::uint64_t generation) {
  return [generation](protocol::AudioPacket packet) { handle_audio_packet(generation, std::move(packet)); };
}

// None while no picture was copied within the live window.
std::optional<boundary::VideoDisplayTiming> display_timing() { return shared_display_timing().live(); }

std::uint64_t decode_latency_us() { return video_state().decode_latency_us(); }

}  // namespace lumaphore::engine::media
