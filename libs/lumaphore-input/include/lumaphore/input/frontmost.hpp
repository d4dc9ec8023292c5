#pragma once

// The application in front, and whether keys typed here actually go to
// another computer (a virtual machine or remote desktop application).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumaphore::input {

// A lookup younger than this is reused.
inline constexpr std::chrono::milliseconds kFrontmostReuse{250};
// Info.plist files larger than this are not read.
inline constexpr std::size_t kMaxInfoPlistBytes = 1024 * 1024;

std::optional<std::string> frontmost_bundle_id();
bool keys_go_to_another_computer();
bool windows_guest_in_front();

// The bundle identifier of the application whose executable is at `path`.
std::optional<std::string> bundle_id_for_executable(std::string_view path);
// Whether a bundle identifier is a key-forwarding application, and a Windows guest.
bool is_key_forwarding_app(std::string_view bundle_id);
bool is_windows_guest_app(std::string_view bundle_id);

// Forgets the cached lookup and the process map.
void reset_frontmost_cache();

}  // namespace lumaphore::input
