#pragma once

// The C++ view of the engine boundary: the boundary records and enums, the
// type words of the function table, and one compile-time description per
// function (Function<id>) generated from the table in boundary.h.
//
// Wire rules (both directions): little-endian fixed-width numbers, one byte
// for a boolean, an i32 length before texts, byte vectors and lists, a
// presence byte before an optional value, an i32 index for an enum, record
// fields in declaration order with nothing between them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lumaphore/engine/boundary.h"

namespace lumaphore::engine::boundary {

inline constexpr std::int32_t kContentHash = LUMAPHORE_CONTENT_HASH;
inline constexpr std::int32_t kRuntimeMajor = LUMAPHORE_RUNTIME_MAJOR;

enum class Action : std::uint8_t {
  Success = LUMAPHORE_ACTION_SUCCESS,
  Error = LUMAPHORE_ACTION_ERROR,
  CloseStream = LUMAPHORE_ACTION_CLOSE_STREAM,
  Panic = LUMAPHORE_ACTION_PANIC,
};

// ---- type words of the function table ----
struct none {
  bool operator==(const none&) const = default;
};
using boolean = bool;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;
using f64 = double;
using text = std::string;
using bytes = std::vector<std::uint8_t>;
template <class T>
using opt = std::optional<T>;
template <class T>
using list = std::vector<T>;
// A stream sink argument: on the wire the decimal text of a port number;
// the items later posted to that port are T.
template <class T>
struct stream {
  using item_type = T;
};

// ---- enums (i32 index on the wire) ----
enum class SignalingModeDto : std::int32_t { lanDirect = 0, cloud = 1 };
enum class VideoRoute : std::int32_t { lan = 0, direct = 1, relay = 2 };
enum class VideoSessionState : std::int32_t {
  idle = 0,
  running = 1,
  ended = 2,
  natTraversalFailed = 3,
  unauthorized = 4,
  failed = 5,
};
enum class SessionConnectFailure : std::int32_t {
  hostDenied = 0,
  hostTimeout = 1,
  hostExpired = 2,
  notRegistered = 3,
  other = 4,
};

template <class E>
struct EnumInfo;
template <>
struct EnumInfo<SignalingModeDto> {
  static constexpr std::string_view type = "SignalingModeDto";
  static constexpr std::array<std::string_view, 2> names{"lanDirect", "cloud"};
};
template <>
struct EnumInfo<VideoRoute> {
  static constexpr std::string_view type = "VideoRoute";
  static constexpr std::array<std::string_view, 3> names{"lan", "direct", "relay"};
};
template <>
struct EnumInfo<VideoSessionState> {
  static constexpr std::string_view type = "VideoSessionState";
  static constexpr std::array<std::string_view, 6> names{"idle",    "running",      "ended", "natTraversalFailed",
                                                         "unauthorized", "failed"};
};
template <>
struct EnumInfo<SessionConnectFailure> {
  static constexpr std::string_view type = "SessionConnectFailure";
  static constexpr std::array<std::string_view, 5> names{"hostDenied", "hostTimeout", "hostExpired",
                                                         "notRegistered", "other"};
};

template <class E>
concept BoundaryEnum = requires { EnumInfo<E>::names; };

// The value for a wire index, or nothing when the index is outside the enum.
template <BoundaryEnum E>
constexpr std::optional<E> enum_from_index(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= EnumInfo<E>::names.size()) return std::nullopt;
  return static_cast<E>(index);
}
// "VideoSessionState.failed"
template <BoundaryEnum E>
std::string enum_text(E value) {
  std::string out(EnumInfo<E>::type);
  out += '.';
  const auto index = static_cast<std::size_t>(value);
  out += index < EnumInfo<E>::names.size() ? EnumInfo<E>::names[index] : std::string_view("?");
  return out;
}

// ---- records (fields in wire order; fields() lists them for the codecs,
// field_names names them, comma-separated) ----
#define LUMAPHORE_BOUNDARY_FIELDS(...)                          \
  static constexpr std::string_view field_names = #__VA_ARGS__; \
  auto fields() { return std::tie(__VA_ARGS__); }               \
  auto fields() const { return std::tie(__VA_ARGS__); }

struct ConnectDto {
  text control_addr;
  opt<text> media_addr;
  SignalingModeDto signaling_mode = SignalingModeDto::lanDirect;
  text peer_device_id;
  opt<text> session_key;
  LUMAPHORE_BOUNDARY_FIELDS(control_addr, media_addr, signaling_mode, peer_device_id, session_key)
  bool operator==(const ConnectDto&) const = default;
};

struct DeviceDto {
  text device_id;
  text name;
  text platform;
  text role;
  boolean online = false;
  LUMAPHORE_BOUNDARY_FIELDS(device_id, name, platform, role, online)
  bool operator==(const DeviceDto&) const = default;
};

struct PairTicketDto {
  text pair_id;
  text code;
  u64 expires_in = 0;
  LUMAPHORE_BOUNDARY_FIELDS(pair_id, code, expires_in)
  bool operator==(const PairTicketDto&) const = default;
};

struct WebSignInDto {
  text authorize_url;
  text code_verifier;
  text callback_scheme;
  LUMAPHORE_BOUNDARY_FIELDS(authorize_url, code_verifier, callback_scheme)
  bool operator==(const WebSignInDto&) const = default;
};

struct AppleNonceDto {
  text raw_nonce;
  text hashed_nonce;
  LUMAPHORE_BOUNDARY_FIELDS(raw_nonce, hashed_nonce)
  bool operator==(const AppleNonceDto&) const = default;
};

struct VideoLink {
  opt<VideoRoute> route;
  opt<f64> rtt_ms;
  u64 lost_packets = 0;
  u64 keyframe_requests = 0;
  LUMAPHORE_BOUNDARY_FIELDS(route, rtt_ms, lost_packets, keyframe_requests)
  bool operator==(const VideoLink&) const = default;
};

struct VideoLatency {
  f64 input_to_picture_p50_ms = 0;
  f64 input_to_picture_p95_ms = 0;
  f64 host_p50_ms = 0;
  u32 input_count = 0;
  LUMAPHORE_BOUNDARY_FIELDS(input_to_picture_p50_ms, input_to_picture_p95_ms, host_p50_ms, input_count)
  bool operator==(const VideoLatency&) const = default;
};

struct VideoFrameSize {
  u32 width = 0;
  u32 height = 0;
  LUMAPHORE_BOUNDARY_FIELDS(width, height)
  bool operator==(const VideoFrameSize&) const = default;
};

struct VideoDisplayTiming {
  f64 queue_p50_ms = 0;
  f64 decode_p50_ms = 0;
  f64 main_p50_ms = 0;
  f64 main_p95_ms = 0;
  f64 ui_copy_p50_ms = 0;
  f64 ui_copy_p95_ms = 0;
  f64 total_p50_ms = 0;
  f64 total_p95_ms = 0;
  u32 replaced_frames = 0;
  u32 shown_frames = 0;
  LUMAPHORE_BOUNDARY_FIELDS(queue_p50_ms, decode_p50_ms, main_p50_ms, main_p95_ms, ui_copy_p50_ms, ui_copy_p95_ms,
                            total_p50_ms, total_p95_ms, replaced_frames, shown_frames)
  bool operator==(const VideoDisplayTiming&) const = default;
};

struct HostCursorShape {
  i64 shape_id = 0;
  opt<bytes> png;
  u16 width = 0;
  u16 height = 0;
  u16 hotspot_x = 0;
  u16 hotspot_y = 0;
  LUMAPHORE_BOUNDARY_FIELDS(shape_id, png, width, height, hotspot_x, hotspot_y)
  bool operator==(const HostCursorShape&) const = default;
};

struct HostCursorPosition {
  f64 x = 0;
  f64 y = 0;
  boolean visible = false;
  LUMAPHORE_BOUNDARY_FIELDS(x, y, visible)
  bool operator==(const HostCursorPosition&) const = default;
};

// Both parts absent: the host cursor is reset.
struct HostCursorFrame {
  opt<HostCursorShape> shape;
  opt<HostCursorPosition> position;
  LUMAPHORE_BOUNDARY_FIELDS(shape, position)
  bool operator==(const HostCursorFrame&) const = default;
};

#undef LUMAPHORE_BOUNDARY_FIELDS

template <class R>
concept BoundaryRecord = requires(const R& r) { r.fields(); };

// ---- the function table ----
enum class CallMode : std::uint8_t {
  SYNC = LUMAPHORE_CALL_SYNC,
  ASYNC = LUMAPHORE_CALL_ASYNC,
  POOL = LUMAPHORE_CALL_POOL,
};

struct FunctionInfo {
  std::int32_t id;
  std::string_view name;
  CallMode mode;
  std::string_view arg_names;  // comma-separated, wire order
};

// Function<id>: Args (tuple of type words in wire order), Ok and Error (none
// when the function has no result or no error type) and its FunctionInfo.
template <std::int32_t Id>
struct Function;

#define LUMAPHORE_BOUNDARY_UNPAREN_(...) __VA_ARGS__
#define LUMAPHORE_BOUNDARY_ROW_(id_, name_, mode_, args_, result_, error_, names_)            \
  template <>                                                                                  \
  struct Function<id_> {                                                                       \
    using Args = std::tuple<LUMAPHORE_BOUNDARY_UNPAREN_ args_>;                               \
    using Ok = result_;                                                                        \
    using Error = error_;                                                                      \
    static constexpr FunctionInfo info{id_, #name_, CallMode::mode_, names_};                  \
  };
LUMAPHORE_ENGINE_FUNCTIONS(LUMAPHORE_BOUNDARY_ROW_)
#undef LUMAPHORE_BOUNDARY_ROW_

#define LUMAPHORE_BOUNDARY_INFO_(id_, name_, mode_, args_, result_, error_, names_) Function<id_>::info,
inline constexpr FunctionInfo kFunctions[] = {LUMAPHORE_ENGINE_FUNCTIONS(LUMAPHORE_BOUNDARY_INFO_)};
#undef LUMAPHORE_BOUNDARY_INFO_

inline constexpr std::int32_t kMaxFunctionId = 57;

// The row of an id, or nullptr.
constexpr const FunctionInfo* find_function(std::int32_t id) {
  for (const auto& f : kFunctions)
    if (f.id == id) return &f;
  return nullptr;
}

}  // namespace lumaphore::engine::boundary
