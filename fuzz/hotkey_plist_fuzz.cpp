// Hot-key preferences: any bytes, binary or XML property list, give a hot key or an error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumaphore/input/shortcuts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = lumaphore::input::parse_hotkey(std::span<const std::uint8_t>(data, size), "60");
  if (!r.ok()) (void)r.error().message();
  return 0;
}
