#pragma once

// Property-list helpers shared by the readers of this library.

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumaphore::input {

struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Parses a binary or XML property list; null when it is neither.
PlistPtr parse_plist(std::span<const std::uint8_t> bytes);

enum class FileReadError { CannotOpen, TooLarge };
struct FileRead {
  std::vector<std::uint8_t> bytes;
  std::optional<FileReadError> error;
  int error_number = 0;  // errno of a CannotOpen
};
// Reads a whole file of at most `max_bytes`.
FileRead read_file_bounded(const std::string& path, std::size_t max_bytes);

}  // namespace lumaphore::input
