/*
 * The engine's C audio player: 16-bit interleaved PCM played through the
 * system's sound output from a pool of 32 buffers of 16384 bytes. Its
 * lines go to the system log (standard error), each starting with
 * "[Lumaphore Audio Client] ".
 */
#ifndef LUMAPHORE_ENGINE_AUDIO_PLAYER_H
#define LUMAPHORE_ENGINE_AUDIO_PLAYER_H

#include <stdint.h>

#include "lumaphore/engine/boundary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 started or already running; -1 no output could be created; -2 a buffer could not be allocated. */
LUMAPHORE_ENGINE_EXPORT int32_t lumaphore_audio_player_start(uint32_t sample_rate, uint32_t channels) LUMAPHORE_NOEXCEPT;
/* Copies and queues the samples; empty, over-long (above 16384 bytes) or null data is ignored. */
LUMAPHORE_ENGINE_EXPORT void lumaphore_audio_player_enqueue(const uint8_t* pcm, uint32_t length) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT void lumaphore_audio_player_stop(void) LUMAPHORE_NOEXCEPT;
/* Writes a line to the system log; null is ignored. */
LUMAPHORE_ENGINE_EXPORT void lumaphore_audio_log(const char* message) LUMAPHORE_NOEXCEPT;
/* printf-style formatting into the system log. */
LUMAPHORE_ENGINE_EXPORT void lm_log(const char* format, ...) LUMAPHORE_NOEXCEPT __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif /* LUMAPHORE_ENGINE_AUDIO_PLAYER_H */
