/*
 * The engine's C export for the shell's quit.
 *
 * The user interface's stop of the video session is an asynchronous call,
 * and even once it ran it only asks the session's thread to end: the
 * thread then closes the control session, stops its runtime and takes the
 * media pipeline down. A program that leaves main() before that finished
 * tears its libraries' global state down under those threads. At quit the
 * shell calls this, and goes on only once it returned.
 */
#ifndef LUMAPHORE_ENGINE_QUIT_H
#define LUMAPHORE_ENGINE_QUIT_H

#include <stdint.h>

#include "lumaphore/engine/boundary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stops the video session now (as stop_video_session does: idle, cancel
 * flag raised, audio stopped, decoder dropped) and waits until no video
 * session thread runs, at most `timeout_ms` milliseconds. Answers 1 when
 * none runs, 0 when some still ran at the end. */
LUMAPHORE_ENGINE_EXPORT int32_t lumaphore_end_video_sessions(uint32_t timeout_ms) LUMAPHORE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LUMAPHORE_ENGINE_QUIT_H */
