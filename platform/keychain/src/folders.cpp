/*
 * Finds the base folders from the environment, with fallbacks: XDG_CONFIG_HOME goes first, then
 * HOME, then the password entry of the effective user. Only absolute paths are accepted, so
 * results never depend on the working directory.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lumaphore/keychain/secret_store.hpp"

namespace lumaphore::keychain {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;  // relative values are ignored
  return path;
}

}  // namespace

Result<fs::path, KeychainError> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return Err{KeychainError{"no home folder: HOME is unset and the user has no password entry"}};
  }
  // The entry's strings live in the local buffer, so the path has to copy them before returning.
  return fs::path(found->pw_dir);
}

Result<fs::path, KeychainError> app_support_dir() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config / "Lumaphore";
  LUMAPHORE_TRY(fs::path home, home_dir());
  return home / ".config" / "Lumaphore";
}

}  // namespace lumaphore::keychain
