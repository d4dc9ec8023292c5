/*
 * The engine's C exports for the shell's video texture.
 *
 * The shell registers one frame publisher. The engine calls it for every
 * decoded picture, on the thread that produced the picture (the decoder's
 * worker in asynchronous mode, the decode thread in synchronous mode),
 * with no engine lock held. The picture (a LumaphorePixelBuffer, see
 * "lumaphore/pixel_buffer/pixel_buffer.h", also exported by the engine)
 * arrives with one reference that the publisher owns and must release;
 * a publisher that keeps the picture takes a reference of its own first.
 *
 * The shell reports back for the display timing: "marked" after it told
 * its toolkit that a new frame is available (main thread), "copied" when
 * the toolkit took the newest picture for drawing (drawing thread); and it
 * tells where the pictures are shown ("shown in"), so that they are
 * converted at that size.
 */
#ifndef LUMAPHORE_ENGINE_TEXTURE_H
#define LUMAPHORE_ENGINE_TEXTURE_H

#include <stdint.h>

#include "lumaphore/engine/boundary.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumaphorePixelBuffer LumaphorePixelBuffer;
typedef void (*LumaphoreTexturePublisher)(LumaphorePixelBuffer* picture);

/* Stores the publisher; a later call replaces it, null clears it. */
LUMAPHORE_ENGINE_EXPORT void lumaphore_register_texture_publisher(LumaphoreTexturePublisher publisher)
    LUMAPHORE_NOEXCEPT;
/* The shell announced the newest frame. */
LUMAPHORE_ENGINE_EXPORT void lumaphore_texture_marked(void) LUMAPHORE_NOEXCEPT;
/* The toolkit copied the newest frame for drawing. */
LUMAPHORE_ENGINE_EXPORT void lumaphore_texture_copied(void) LUMAPHORE_NOEXCEPT;
/* The pictures are shown in an area of this many device pixels (0, 0:
 * unknown). Larger pictures then arrive scaled down to fit it, aspect kept;
 * the stream's own size is still what the video frame size answers. Any
 * thread. */
LUMAPHORE_ENGINE_EXPORT void lumaphore_texture_shown_in(uint32_t width, uint32_t height) LUMAPHORE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LUMAPHORE_ENGINE_TEXTURE_H */
