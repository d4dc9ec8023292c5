/*
 * A decoded video picture: 32-bit BGRA, reference counted.
 *
 * Memory layout: `height` rows of `bytes_per_row` bytes each, starting at
 * the base address; each pixel is four bytes in the order blue, green, red,
 * alpha (alpha is always 255). That is QImage::Format_RGB32 / ARGB32 on a
 * little-endian machine, so a holder can wrap the memory without a copy.
 * Rows may be padded: bytes_per_row >= 4 * width. The base address is
 * aligned to 64 bytes and stays valid, with its contents unchanged, while
 * the holder keeps a reference: the producer never writes into a picture
 * it has handed out.
 *
 * Ownership: whoever receives a picture from the engine owns one reference
 * and must give it back with lumaphore_pixel_buffer_release. Keeping a
 * picture beyond the call that handed it over takes a reference of one's
 * own with lumaphore_pixel_buffer_retain. Every function may be called from
 * any thread; the reference count is atomic. A null picture is accepted by
 * every function (retain answers null, the accessors answer 0 or null).
 *
 * This interface is stable: the shell binds to exactly these functions.
 */
#ifndef LUMAPHORE_PIXEL_BUFFER_H
#define LUMAPHORE_PIXEL_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define LUMAPHORE_PIXEL_BUFFER_NOEXCEPT noexcept
extern "C" {
#else
#define LUMAPHORE_PIXEL_BUFFER_NOEXCEPT
#endif

#define LUMAPHORE_PIXEL_BUFFER_API __attribute__((visibility("default")))

typedef struct LumaphorePixelBuffer LumaphorePixelBuffer;

/* Takes one more reference; answers the same picture. */
LUMAPHORE_PIXEL_BUFFER_API LumaphorePixelBuffer* lumaphore_pixel_buffer_retain(LumaphorePixelBuffer* buffer)
    LUMAPHORE_PIXEL_BUFFER_NOEXCEPT;
/* Gives one reference back; the last one returns the memory to its pool. */
LUMAPHORE_PIXEL_BUFFER_API void lumaphore_pixel_buffer_release(LumaphorePixelBuffer* buffer)
    LUMAPHORE_PIXEL_BUFFER_NOEXCEPT;
/* Width and height in pixels. */
LUMAPHORE_PIXEL_BUFFER_API uint32_t lumaphore_pixel_buffer_width(const LumaphorePixelBuffer* buffer)
    LUMAPHORE_PIXEL_BUFFER_NOEXCEPT;
LUMAPHORE_PIXEL_BUFFER_API uint32_t lumaphore_pixel_buffer_height(const LumaphorePixelBuffer* buffer)
    LUMAPHORE_PIXEL_BUFFER_NOEXCEPT;
/* Distance in bytes from the start of one row to the start of the next. */
LUMAPHORE_PIXEL_BUFFER_API size_t lumaphore_pixel_buffer_bytes_per_row(const LumaphorePixelBuffer* buffer)
    LUMAPHORE_PIXEL_BUFFER_NOEXCEPT;
/* The first byte of the first row. */
LUMAPHORE_PIXEL_BUFFER_API const uint8_t* lumaphore_pixel_buffer_base_address(const LumaphorePixelBuffer* buffer)
    LUMAPHORE_PIXEL_BUFFER_NOEXCEPT;
/* Pictures handed out by the producer and not yet released, in the whole
 * process (a diagnostic: a holder that keeps none sees it fall back). */
LUMAPHORE_PIXEL_BUFFER_API int64_t lumaphore_pixel_buffer_live_count(void) LUMAPHORE_PIXEL_BUFFER_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LUMAPHORE_PIXEL_BUFFER_H */
