#pragma once

// The engine API functions the dispatchers call, one per row of the
// function table in "lumaphore/engine/boundary.h", declared from that table
// so that their parameters follow its wire order:
//
//   Outcome<32> send_key_event(u32, boolean, u32);   // Result<void, std::string>
//   Outcome<52> video_frames_received();             // std::uint64_t
//   Outcome<6>  host_cursor_stream(stream<HostCursorFrame>);  // void
//
// A function without an error type returns its value (void for none); one
// with an error type returns Result<value, error>. A fault is a Panic.
//
// Each area defines its functions in its own source file under src/<area>/.
// Until an area does, the weak definitions in src/bridge/pending_rows.cpp
// answer with a panic "not implemented: <name>". The engine is always linked
// as a whole archive, so a real definition anywhere replaces the weak one.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge/stream_sink.hpp"
#include "lumaphore/base/result.hpp"
#include "lumaphore/engine/boundary.hpp"

namespace lumaphore::engine::api {

using boundary::AppleNonceDto;
using boundary::boolean;
using boundary::ConnectDto;
using boundary::DeviceDto;
using boundary::f64;
using boundary::HostCursorFrame;
using boundary::HostCursorPosition;
using boundary::HostCursorShape;
using boundary::i32;
using boundary::i64;
using boundary::none;
using boundary::PairTicketDto;
using boundary::SessionConnectFailure;
using boundary::SignalingModeDto;
using boundary::text;
using boundary::u16;
using boundary::u32;
using boundary::u64;
using boundary::VideoDisplayTiming;
using boundary::VideoFrameSize;
using boundary::VideoLatency;
using boundary::VideoLink;
using boundary::VideoRoute;
using boundary::VideoSessionState;
using boundary::WebSignInDto;
template <class T>
using opt = std::optional<T>;
template <class T>
using list = std::vector<T>;
template <class T>
using stream = bridge::StreamSink<T>;

template <class T>
using ValueOf = std::conditional_t<std::is_same_v<T, none>, void, T>;

// The return type of a table row's function.
template <std::int32_t Id>
using Outcome = std::conditional_t<std::is_same_v<typename boundary::Function<Id>::Error, none>,
                                   ValueOf<typename boundary::Function<Id>::Ok>,
                                   Result<ValueOf<typename boundary::Function<Id>::Ok>, typename boundary::Function<Id>::Error>>;

#define LUMAPHORE_API_UNPAREN_(...) __VA_ARGS__
#define LUMAPHORE_API_DECLARE_(id_, name_, mode_, args_, result_, error_, names_) \
  Outcome<id_> name_(LUMAPHORE_API_UNPAREN_ args_);
LUMAPHORE_ENGINE_FUNCTIONS(LUMAPHORE_API_DECLARE_)
#undef LUMAPHORE_API_DECLARE_

}  // namespace lumaphore::engine::api
