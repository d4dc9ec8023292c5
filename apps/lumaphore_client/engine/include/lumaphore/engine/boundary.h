/*
 * The engine library's C boundary, shared by the engine and the user
 * interface's bindings. Both sides include this one header, so the function
 * ids, call modes, argument orders and the content hash cannot drift apart.
 *
 * This part is plain C. The C++ view of the same table (types of the
 * arguments, results and errors, the boundary records) is
 * "lumaphore/engine/boundary.hpp".
 *
 * Ownership across the boundary:
 *  - argument buffers are made with engine_buffer_new / engine_buffer_resize,
 *    filled by the caller and owned by the engine from the moment of
 *    dispatch;
 *  - a synchronous result belongs to the caller, which releases it with
 *    engine_free_sync_result;
 *  - asynchronous replies and stream items are posted to the runtime as
 *    external byte arrays (LumaphoreExternalBytes) without copying.
 */
#ifndef LUMAPHORE_ENGINE_BOUNDARY_H
#define LUMAPHORE_ENGINE_BOUNDARY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Identifies this version of the function table and the boundary records. */
#define LUMAPHORE_CONTENT_HASH 2128643580 /* 0x7EE085FC */

/* Major version of the runtime table that engine_attach_ui_runtime accepts. */
#define LUMAPHORE_RUNTIME_MAJOR 2

/* Marks the engine's C exports; everything else in the library is hidden. */
#if defined(LUMAPHORE_ENGINE_BUILDING)
#define LUMAPHORE_ENGINE_EXPORT __attribute__((visibility("default")))
#else
#define LUMAPHORE_ENGINE_EXPORT
#endif
#ifdef __cplusplus
#define LUMAPHORE_NOEXCEPT noexcept
#else
#define LUMAPHORE_NOEXCEPT
#endif

/* Result envelope: the first byte of every answer. */
enum {
  LUMAPHORE_ACTION_SUCCESS = 0,
  LUMAPHORE_ACTION_ERROR = 1,
  LUMAPHORE_ACTION_CLOSE_STREAM = 2,
  LUMAPHORE_ACTION_PANIC = 3
};

/* Call modes: which dispatcher a function is entered through and where it runs. */
typedef enum LumaphoreCallMode {
  LUMAPHORE_CALL_SYNC = 0,  /* engine_dispatch_sync, on the calling thread */
  LUMAPHORE_CALL_ASYNC = 1, /* engine_dispatch_async, a task of the engine's async runtime */
  LUMAPHORE_CALL_POOL = 2   /* engine_dispatch_async, a job of the engine's worker pool */
} LumaphoreCallMode;

/* A byte buffer in engine memory: address and length. */
typedef struct LumaphoreBuffer {
  uint8_t* ptr;
  int32_t len;
} LumaphoreBuffer;

/*
 * An envelope handed to the runtime without copying. The runtime's object
 * refers to `data`; when the object is collected the runtime calls
 * `finalizer(peer)` exactly once, which releases the bytes.
 */
typedef void (*LumaphoreFinalizer)(void* peer);
typedef struct LumaphoreExternalBytes {
  uint8_t* data;
  int32_t length;
  void* peer;
  LumaphoreFinalizer finalizer;
} LumaphoreExternalBytes;

/*
 * The runtime's function that posts an object to a port. `object` is valid
 * only during the call. Returns true when the runtime took the object (it
 * will call the finalizer once); false when it did not (closed or unknown
 * port), in which case the bytes stay the engine's.
 *
 * Contract the engine relies on: posting never blocks on the runtime's event
 * loop and never calls back into the engine (apart from finalizers of other
 * objects, which only release memory). The engine posts while holding its
 * own locks.
 */
typedef bool (*LumaphorePostObjectFn)(int64_t port, const LumaphoreExternalBytes* object);

/* Further native functions of the runtime, looked up by name in its table. */
typedef bool (*LumaphorePostIntegerFn)(int64_t port, int64_t value);
typedef int64_t (*LumaphoreNewNativePortFn)(const char* name, void (*handler)(int64_t port, void* message),
                                            bool concurrent);
typedef bool (*LumaphoreCloseNativePortFn)(int64_t port);

#define LUMAPHORE_RUNTIME_POST_OBJECT "post_object"
#define LUMAPHORE_RUNTIME_POST_INTEGER "post_integer"
#define LUMAPHORE_RUNTIME_NEW_NATIVE_PORT "new_native_port"
#define LUMAPHORE_RUNTIME_CLOSE_NATIVE_PORT "close_native_port"

typedef struct LumaphoreRuntimeFunction {
  const char* name;
  void* function;
} LumaphoreRuntimeFunction;

/* The runtime's table of native functions (engine_attach_ui_runtime). */
typedef struct LumaphoreRuntimeTable {
  int32_t major;
  int32_t minor;
  int32_t count;
  const LumaphoreRuntimeFunction* functions;
} LumaphoreRuntimeTable;

typedef void (*LumaphoreShutdownCallback)(void);

/*
 * The function table: one row per engine function,
 *   X(id, name, mode, (argument types in wire order), result, error, "argument names")
 * Type words (the C++ view maps them): boolean, u16, u32, i32, i64, u64, f64,
 * text, bytes, opt<T>, list<T>, stream<T> (a stream sink whose items are T),
 * record and enum names, none (no result / no error type).
 */
#define LUMAPHORE_ENGINE_FUNCTIONS(X)                                                                 \
  X(1, apple_nonce, SYNC, (), AppleNonceDto, none, "")                                                \
  X(2, delete_account, ASYNC, (opt<text>, opt<text>, opt<text>, opt<text>), none, text,               \
    "identity_token,raw_nonce,authorization_code,coordinator_url")                                    \
  X(3, google_web_sign_in_start, SYNC, (opt<text>, opt<text>), WebSignInDto, text,                    \
    "redirect_uri,coordinator_url")                                                                   \
  X(4, greet, SYNC, (text), text, none, "name")                                                       \
  X(5, host_clipboard_stream, POOL, (stream<text>), none, none, "sink")                               \
  X(6, host_cursor_stream, POOL, (stream<HostCursorFrame>), none, none, "sink")                       \
  X(7, ime_state_stream, POOL, (stream<text>), none, none, "sink")                                    \
  X(8, init_app, POOL, (), none, none, "")                                                            \
  X(9, is_input_session_connected, ASYNC, (), boolean, none, "")                                      \
  X(10, is_keyboard_capture_active, SYNC, (), boolean, none, "")                                      \
  X(11, is_logged_in, SYNC, (opt<text>), boolean, none, "coordinator_url")                            \
  X(12, is_video_stream_active, SYNC, (), boolean, none, "")                                          \
  X(13, link_google_account, ASYNC, (text, opt<text>, opt<text>), none, text,                         \
    "id_token,nonce,coordinator_url")                                                                 \
  X(14, list_devices, ASYNC, (opt<text>), list<DeviceDto>, text, "coordinator_url")                   \
  X(15, local_device_id, SYNC, (opt<text>), opt<text>, none, "coordinator_url")                       \
  X(16, login, ASYNC, (text, opt<text>), none, text, "email,coordinator_url")                         \
  X(17, login_with_apple, ASYNC, (text, text, opt<text>), none, text,                                 \
    "identity_token,nonce,coordinator_url")                                                           \
  X(18, login_with_apple_web, ASYNC, (text, text, opt<text>), boolean, text,                          \
    "callback_url,code_verifier,coordinator_url")                                                     \
  X(19, login_with_google, ASYNC, (text, opt<text>, opt<text>), none, text,                           \
    "id_token,nonce,coordinator_url")                                                                 \
  X(20, login_with_google_web, ASYNC, (text, text, opt<text>), boolean, text,                         \
    "callback_url,code_verifier,coordinator_url")                                                     \
  X(21, logout, ASYNC, (opt<text>), none, text, "coordinator_url")                                    \
  X(22, pair_approve, ASYNC, (text, opt<text>), text, text, "code,coordinator_url")                   \
  X(23, pair_poll, ASYNC, (text, opt<text>), boolean, text, "pair_id,coordinator_url")                \
  X(24, pair_start, ASYNC, (text, opt<text>), PairTicketDto, text, "device_name,coordinator_url")     \
  X(26, register_this_device, ASYNC, (text, opt<text>), text, text, "device_name,coordinator_url")    \
  X(27, request_session_connect, ASYNC, (text, opt<text>), ConnectDto, SessionConnectFailure,         \
    "device_id,coordinator_url")                                                                      \
  X(28, revoke_device, ASYNC, (text, opt<text>), none, text, "device_id,coordinator_url")             \
  X(29, send_clipboard, ASYNC, (text), none, text, "text")                                            \
  X(30, send_ime_command, ASYNC, (text), none, text, "command")                                       \
  X(31, send_insert_text, ASYNC, (text), none, text, "text")                                          \
  X(32, send_key_event, ASYNC, (u32, boolean, u32), none, text, "usb_hid_usage,down,modifiers")       \
  X(33, send_mouse_event, ASYNC, (text, f64, f64, text, i32, i32), none, text,                        \
    "kind,x,y,button,scroll_x,scroll_y")                                                              \
  X(34, send_scan_text, ASYNC, (text), none, text, "text")                                            \
  X(35, send_stream_preferences, ASYNC, (text, text), none, text, "video_mode,audio_mode")            \
  X(36, send_viewport, ASYNC, (u32, u32, u16), none, text, "width,height,scale")                      \
  X(37, set_app_storage_dir, SYNC, (text), none, none, "dir")                                         \
  X(38, set_keyboard_forwarding, SYNC, (boolean), none, none, "enabled")                              \
  X(39, start_channel_input_session, ASYNC, (), none, text, "")                                       \
  X(40, start_input_session, ASYNC, (opt<text>), none, text, "addr")                                  \
  X(41, start_video_session, ASYNC, (opt<text>, opt<SignalingModeDto>, opt<text>, opt<text>, opt<text>), \
    none, text, "media_addr,signaling_mode,coordinator_url,peer_device_id,session_key")               \
  X(42, stop_input_session, ASYNC, (), none, text, "")                                                \
  X(43, stop_video_session, ASYNC, (), none, text, "")                                                \
  X(44, stored_email, SYNC, (opt<text>), opt<text>, none, "coordinator_url")                          \
  X(47, video_decode_latency_us, SYNC, (), i64, none, "")                                             \
  X(48, video_display_timing, SYNC, (), opt<VideoDisplayTiming>, none, "")                            \
  X(49, video_frame_size, SYNC, (), opt<VideoFrameSize>, none, "")                                    \
  X(50, video_frames_decoded, SYNC, (), u64, none, "")                                                \
  X(51, video_frames_published, SYNC, (), u64, none, "")                                              \
  X(52, video_frames_received, SYNC, (), u64, none, "")                                               \
  X(53, video_latency, SYNC, (), opt<VideoLatency>, none, "")                                         \
  X(54, video_link, SYNC, (), VideoLink, none, "")                                                    \
  X(55, video_recover, SYNC, (), none, none, "")                                                      \
  X(56, video_session_state, SYNC, (), VideoSessionState, none, "")                                   \
  X(57, web_sign_in_start, SYNC, (opt<text>), WebSignInDto, text, "coordinator_url")

/* The ids as C constants: LUMAPHORE_FN_greet == 4. */
#define LUMAPHORE_FN_ENUM_ROW_(id, name, mode, args, result, error, names) LUMAPHORE_FN_##name = id,
enum LumaphoreFunctionId { LUMAPHORE_ENGINE_FUNCTIONS(LUMAPHORE_FN_ENUM_ROW_) LUMAPHORE_FN_END_ = 58 };
#undef LUMAPHORE_FN_ENUM_ROW_

/* The engine's exports for the user interface. Every one is noexcept: no
 * fault crosses the boundary. */
LUMAPHORE_ENGINE_EXPORT int32_t engine_content_hash(void) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT int64_t engine_attach_ui_runtime(const LumaphoreRuntimeTable* table) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT void engine_set_post_object(LumaphorePostObjectFn post) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT LumaphoreShutdownCallback engine_create_shutdown_callback(void) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT LumaphoreBuffer engine_buffer_new(int32_t len) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT LumaphoreBuffer engine_buffer_resize(uint8_t* ptr, int32_t old_len, int32_t new_len) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT void engine_buffer_free(uint8_t* ptr, int32_t len) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT LumaphoreBuffer engine_dispatch_sync(int32_t func_id, uint8_t* ptr, int32_t buffer_len,
                                                             int32_t data_len) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT void engine_free_sync_result(uint8_t* ptr, int32_t len) LUMAPHORE_NOEXCEPT;
LUMAPHORE_ENGINE_EXPORT void engine_dispatch_async(int32_t func_id, int64_t port, uint8_t* ptr, int32_t buffer_len,
                                                   int32_t data_len) LUMAPHORE_NOEXCEPT;

/* Function-pointer types of the exports, for callers that look them up with dlsym. */
typedef int32_t (*LumaphoreContentHashFn)(void);
typedef int64_t (*LumaphoreAttachRuntimeFn)(const LumaphoreRuntimeTable*);
typedef void (*LumaphoreSetPostObjectFn)(LumaphorePostObjectFn);
typedef LumaphoreShutdownCallback (*LumaphoreCreateShutdownCallbackFn)(void);
typedef LumaphoreBuffer (*LumaphoreBufferNewFn)(int32_t);
typedef LumaphoreBuffer (*LumaphoreBufferResizeFn)(uint8_t*, int32_t, int32_t);
typedef void (*LumaphoreBufferFreeFn)(uint8_t*, int32_t);
typedef LumaphoreBuffer (*LumaphoreDispatchSyncFn)(int32_t, uint8_t*, int32_t, int32_t);
typedef void (*LumaphoreFreeSyncResultFn)(uint8_t*, int32_t);
typedef void (*LumaphoreDispatchAsyncFn)(int32_t, int64_t, uint8_t*, int32_t, int32_t);

#ifdef __cplusplus
}
#endif

#endif /* LUMAPHORE_ENGINE_BOUNDARY_H */
