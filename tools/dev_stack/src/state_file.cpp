/*
 * Loads a state file into memory, replaces it in one step and renames a bad one. Loading separates
 * a missing file, which is a normal result without text, from one that exists but cannot be used.
 * Saving prepares the complete new content under a temporary name first, so whoever opens the real
 * path finds either the old text or the new. The functions keep no state between calls and do no
 * locking of their own.
 */
#include "state_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace lumaphore::dev_stack {

namespace {

std::string system_error_text(int error) { return std::strerror(error); }

// Closes a descriptor when it leaves scope.
class StateFd {
 public:
  // Takes ownership of `fd`; a negative value from a failed open is accepted and never closed.
  explicit StateFd(int fd) : fd_(fd) {}
  ~StateFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateFd(const StateFd&) = delete;
  StateFd& operator=(const StateFd&) = delete;
  int get() const { return fd_; }
  // Closes now; false (with errno) when closing reported an error.
  bool close() {
    // Forgotten before closing, so the destructor cannot close the same number again after another
    // open has reused it.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The folder a file sits in, as open() takes it.
std::string folder_of(const std::string& path) {
  // "state.json" gives ".", "/state.json" gives "/" and "/run/state.json" gives "/run".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::optional<std::string>, std::string> read_state_file(const std::string& path) {
  // Non-blocking, so a pipe put in its place cannot stall the start.
  StateFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err("cannot be opened: " + system_error_text(errno));
  }
  struct stat info {};
  // Examines the open descriptor, not the path, so the checks apply to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return Err("cannot be examined: " + system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return Err(std::string("is not a regular file"));
  if (static_cast<std::size_t>(info.st_size) > kMaxStateFileBytes) {
    return Err(fmt::format("is larger than {} bytes", kMaxStateFileBytes));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err("cannot be read: " + system_error_text(errno));
    if (n == 0) break;
    // It may have grown since it was examined.
    if (text.size() + static_cast<std::size_t>(n) > kMaxStateFileBytes) {
      return Err(fmt::format("is larger than {} bytes", kMaxStateFileBytes));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // An empty file is an error, so that callers can tell it from a missing one.
  if (text.empty()) return Err(std::string("is empty"));
  return std::optional<std::string>(std::move(text));
}

Result<void, std::string> write_state_file(const std::string& path, std::string_view text) {
  const std::string folder = folder_of(path);
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // In the same folder because rename() cannot cross file systems. mkostemp overwrites the X's in
  // place, so `temporary` then holds the real name.
  std::string temporary = folder + "/." + name + ".XXXXXX";
  // mkostemp creates the file with mode 0600 (less what the umask takes).
  StateFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return Err(fmt::format("cannot create a file in {}: {}", folder, system_error_text(errno)));
  auto fail = [&](std::string what) -> Result<void, std::string> {
    // Saved first, since unlink may change errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return Err(fmt::format("{}: {}", what, system_error_text(error)));
  };
  std::size_t written = 0;
  // write() may take only part of the text, so each round continues after what was accepted.
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write " + temporary);
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a power cut could leave the real name on a file whose
  // data never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("cannot flush " + temporary);
  if (!fd.close()) return fail("cannot close " + temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot rename it to " + path);
  // The rename itself reaches the disk with the folder.
  StateFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the new file is already in place, so a failure here is not reported.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Result<std::string, std::string> set_state_file_aside(const std::string& path) {
  std::string aside = path + ".corrupt";
  if (::rename(path.c_str(), aside.c_str()) != 0) return Err(system_error_text(errno));
  return aside;
}

}  // namespace lumaphore::dev_stack
