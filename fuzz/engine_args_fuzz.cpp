// Engine call arguments: for any bytes, decoding the arguments of any row of
// the function table either succeeds with the buffer read exactly or fails
// with a Panic (the call's panic answer); nothing else may escape, and
// nothing is read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "bridge/api.hpp"
#include "bridge/arguments.hpp"
#include "core/panic.hpp"

using namespace lumaphore::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t row = data[0] % std::size(boundary::kFunctions);
  // An exact-size copy, so reading past the end is caught by the sanitizer.
  std::vector<std::uint8_t> args(data + 1, data + size);
  std::size_t index = 0;
#define LUMAPHORE_FUZZ_ROW_(id_, name_, mode_, args_, result_, error_, names_)         \
  if (row == index++) {                                                                 \
    try {                                                                               \
      (void)bridge::decode_arguments_of<&api::name_>(args.data(), args.size(), args.size()); \
    } catch (const Panic&) {                                                            \
    }                                                                                   \
  }
  LUMAPHORE_ENGINE_FUNCTIONS(LUMAPHORE_FUZZ_ROW_)
#undef LUMAPHORE_FUZZ_ROW_
  return 0;
}
