#pragma once

// Decoding one call's arguments: the parameter types of the engine function
// in order, read from the argument buffer, which must then be read exactly
// to its data length.

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "bridge/codec.hpp"

namespace lumaphore::engine::bridge {

template <class F>
struct Params;
template <class R, class... A>
struct Params<R (*)(A...)> {
  using Tuple = std::tuple<std::decay_t<A>...>;
  static Tuple decode_all(Reader& r) {
    return Tuple{decode<std::decay_t<A>>(r)...};  // braces: left to right
  }
};

// Decodes the arguments of `Fn` and checks the data length. Panics on any
// decoding failure.
template <auto Fn>
auto decode_arguments_of(const std::uint8_t* data, std::size_t capacity, std::size_t data_len) {
  Reader reader(data, capacity, data_len);
  auto decoded = Params<decltype(Fn)>::decode_all(reader);
  reader.finish();
  return decoded;
}

}  // namespace lumaphore::engine::bridge
