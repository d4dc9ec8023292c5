/*
 * The engine's C export for the shell's quit.
 *
 * The user interface's stop of the video session is an asynchronous call,
 * and even once it ran it only asks the session's thread to end: the
 * thread then closes the control session, stops its runtime and takes the
 * media pipeline down. Other engine threads may be waiting for the
 * coordinator or a host at that moment. A program that leaves main() before
 * they finished tears its libraries' global state down under those threads.
 * At quit the shell calls this, and goes on only once it returned.
 */
#ifndef LUMAPHORE_ENGINE_QUIT_H
#define LUMAPHORE_ENGINE_QUIT_H

#include <stdint.h>

#include "lumaphore/engine/boundary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Quits the engine, within `timeout_ms` milliseconds. First nothing new
 * starts any more: a later start_video_session or start_input_session
 * answers with an error, no media stack preparation begins, and every
 * request to the coordinator, the ones under way (a connect request waiting
 * for the host's approval) included, ends at once with an error. Then the
 * video session stops (as stop_video_session does: idle, cancel flag
 * raised, audio stopped, decoder dropped), and the call waits until no
 * video session thread, no audio stop, no media stack preparation (however
 * long it has run) and no engine call that waits (coordinator, host,
 * session) runs any more; last the keyboard capture stops (sending what it
 * still reports, until `timeout_ms` at most), the input session disconnects
 * and the input thread ends. Each of these waits ends with `timeout_ms`: what
 * a device or a peer still holds then is left to end by itself. Answers 1
 * when all of it ended, 0 when something still ran at the end. The engine
 * stays quitting for the rest of the process. */
LUMAPHORE_ENGINE_EXPORT int32_t lumaphore_end_video_sessions(uint32_t timeout_ms) LUMAPHORE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LUMAPHORE_ENGINE_QUIT_H */
