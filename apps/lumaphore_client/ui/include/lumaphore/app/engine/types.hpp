#pragma once

// What the user interface's code sees of the engine: the boundary records and
// enums (one definition, shared with the engine through its boundary header),
// the error of a failed call, and the types each bound function takes and
// gives, derived from the one function table.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lumaphore/base/result.hpp"
#include "lumaphore/engine/boundary.hpp"

namespace lumaphore::app::engine {

namespace boundary = ::lumaphore::engine::boundary;

// Records: immutable values the bindings only ever decode; equal when every
// field is equal in order.
using boundary::ConnectDto;
using boundary::DeviceDto;
using boundary::HostCursorFrame;
using boundary::HostCursorPosition;
using boundary::HostCursorShape;
using boundary::PairTicketDto;
using boundary::VideoDisplayTiming;
using boundary::VideoFrameSize;
using boundary::VideoLatency;
using boundary::VideoLink;
using boundary::WebSignInDto;

// Enums, decoded from their index.
using boundary::SessionConnectFailure;
using boundary::SignalingModeDto;
using boundary::VideoRoute;
using boundary::VideoSessionState;

// "VideoSessionState.natTraversalFailed"
template <boundary::BoundaryEnum E>
std::string to_string(E value) {
  return boundary::enum_text(value);
}

// Why a call failed.
struct EngineError {
  enum class Kind {
    engine,          // the engine's error text (message)
    connect_failure, // requestSessionConnect's typed failure (connect_failure, message is its text form)
    panic,           // a fault inside the engine: its message and backtrace
    decode,          // the answer could not be decoded
    not_initialised, // the bindings were not started
    load,            // start-up: the library could not be opened, bound or started
  };
  Kind kind = Kind::engine;
  std::string message;
  std::optional<SessionConnectFailure> connect_failure;

  static EngineError engine_text(std::string text) { return {Kind::engine, std::move(text), std::nullopt}; }
  static EngineError connect(SessionConnectFailure f) { return {Kind::connect_failure, to_string(f), f}; }
  static EngineError panic(std::string text) { return {Kind::panic, std::move(text), std::nullopt}; }
  static EngineError decode(std::string text) { return {Kind::decode, std::move(text), std::nullopt}; }
  static EngineError not_initialised() {
    return {Kind::not_initialised, "the engine bindings have not been initialised", std::nullopt};
  }
  static EngineError load(std::string text) { return {Kind::load, std::move(text), std::nullopt}; }

  bool operator==(const EngineError&) const = default;
};

// The text a screen shows or logs for an error.
std::string to_string(const EngineError& error);

template <class T>
using EngineResult = Result<T, EngineError>;

// ---- types of the table's rows as the user interface uses them ----

namespace detail {
template <class T>
struct Plain {
  using type = T;
};
template <>
struct Plain<boundary::none> {
  using type = void;
};
template <class Tuple>
struct StreamItemOf {
  using type = void;
};
template <class T>
struct StreamItemOf<std::tuple<boundary::stream<T>>> {
  using type = T;
};
}  // namespace detail

// The success value of function `Id` (void for none).
template <std::int32_t Id>
using Ok = typename detail::Plain<typename boundary::Function<Id>::Ok>::type;
// The item type of a stream registration.
template <std::int32_t Id>
using StreamItem = typename detail::StreamItemOf<typename boundary::Function<Id>::Args>::type;
// The type of argument `I` of function `Id`.
template <std::int32_t Id, std::size_t I>
using Arg = std::tuple_element_t<I, typename boundary::Function<Id>::Args>;

// The hash of a record: the hashes of its fields combined by exclusive or.
std::size_t hash_value(const std::string& v);
template <class T>
std::size_t hash_value(const T& v);
template <class T>
std::size_t hash_value(const std::optional<T>& v) {
  return v ? hash_value(*v) : 0x9e3779b9u;
}
template <class T>
std::size_t hash_value(const std::vector<T>& v) {
  std::size_t h = v.size();
  for (const auto& x : v) h = h * 31 + hash_value(x);
  return h;
}
template <class T>
std::size_t hash_value(const T& v) {
  if constexpr (boundary::BoundaryRecord<T>) {
    std::size_t h = 0;
    std::apply([&](const auto&... f) { ((h ^= hash_value(f)), ...); }, v.fields());
    return h;
  } else if constexpr (std::is_enum_v<T>) {
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v));
  } else {
    return std::hash<T>{}(v);
  }
}
inline std::size_t hash_value(const std::string& v) { return std::hash<std::string>{}(v); }

}  // namespace lumaphore::app::engine
