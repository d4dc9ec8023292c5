/*
 * Parses bytes into an owned property-list tree and reads files into memory up to a size limit,
 * reporting failure through a null pointer or an error field in the result.
 */
#include "plist_file.hpp"

#include <cerrno>
#include <cstdio>

namespace lumaphore::input {

PlistPtr parse_plist(std::span<const std::uint8_t> bytes) {
  plist_t raw = nullptr;
  if (!bytes.empty() && bytes.size() <= UINT32_MAX) {
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &raw);
  }
  return PlistPtr(raw);
}

FileRead read_file_bounded(const std::string& path, std::size_t max_bytes) {
  FileRead out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    out.error = FileReadError::CannotOpen;
    out.error_number = errno;
    return out;
  }
  std::uint8_t buf[16384];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    // Checked before the insert, so out.bytes never grows past max_bytes; a file of exactly that
    // size still passes.
    if (out.bytes.size() + n > max_bytes) {
      out.error = FileReadError::TooLarge;
      break;
    }
    out.bytes.insert(out.bytes.end(), buf, buf + n);
  }
  if (!out.error && std::ferror(f)) {
    out.error = FileReadError::CannotOpen;
    out.error_number = errno;
  }
  std::fclose(f);
  // A caller gets either the whole file or no bytes, never the part read before an error.
  if (out.error) out.bytes.clear();
  return out;
}

}  // namespace lumaphore::input
