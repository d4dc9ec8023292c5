#pragma once

// Helpers shared by the input library's tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace lumaphore::input::testing {

// A scratch home folder for the test's lifetime; HOME points at it.
class ScopedHome {
 public:
  ScopedHome() {
    char tmpl[] = "/tmp/lumaphore-input-home-XXXXXX";
    path_ = mkdtemp(tmpl);
    if (const char* h = std::getenv("HOME")) saved_ = h;
    setenv("HOME", path_.c_str(), 1);
  }
  ~ScopedHome() {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path prefs_file() const {
    return path_ / "Library/Preferences/com.apple.symbolichotkeys.plist";
  }
  void write_prefs(const std::string& bytes) const {
    std::filesystem::create_directories(prefs_file().parent_path());
    std::ofstream(prefs_file(), std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> saved_;
};

}  // namespace lumaphore::input::testing
