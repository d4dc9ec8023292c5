#pragma once

// The sanitizer runtimes misread a thread-local block that glibc allocated
// with malloc, as it does for a library loaded after the program started
// (see the sanitizer settings in cmake/Lumaphore.cmake); the sanitizer builds
// therefore keep every block in the static area. This lists what breaks that.

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMAPHORE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMAPHORE_SANITIZED 1
#endif

namespace lumaphore::test {

// Every static thread-local block of a thread lies within this much of the
// program's own; a block glibc allocated with malloc lies far away.
inline constexpr std::uintptr_t kStaticTlsSpan = 1 << 20;

// The loaded libraries (by path) whose thread-local block for the calling
// thread is not in the static area: allocated at run time, or not yet.
inline std::vector<std::string> libraries_with_run_time_tls() {
  static thread_local char anchor = 0;
  struct Scan {
    std::uintptr_t anchor;
    std::vector<std::string> libraries;
  } scan{reinterpret_cast<std::uintptr_t>(&anchor), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& scan = *static_cast<Scan*>(data);
        if (info->dlpi_tls_modid == 0) return 0;
        const auto block = reinterpret_cast<std::uintptr_t>(info->dlpi_tls_data);
        const auto distance = block > scan.anchor ? block - scan.anchor : scan.anchor - block;
        if (block == 0 || distance > kStaticTlsSpan) scan.libraries.emplace_back(info->dlpi_name);
        return 0;
      },
      &scan);
  return scan.libraries;
}

}  // namespace lumaphore::test
