/*
 * Keeps secrets in one JSON file per service, an object that maps account to secret, inside a
 * folder only its owner can enter. Reads open the file and check its type, owner, mode and size
 * before parsing it. Changes are read-modify-write cycles: take the mutex, make the folder
 * private, lock it against other writers, load the map, change it and write the whole map back.
 * Writing goes through a synced temporary file that is renamed over the old one, so a reader finds
 * either the old content or the new and needs no folder lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lumaphore/keychain/secret_store.hpp"

namespace lumaphore::keychain {

namespace fs = std::filesystem;

namespace {

// A secret file larger than this is refused rather than read.
constexpr off_t kMaxSecretFileBytes = 1 << 20;

// Takes the error number as an argument so that callers can save errno before cleanup calls
// overwrite it.
KeychainError sys_error(std::string_view what, const fs::path& path, int err) {
  return KeychainError{std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

// Sole owner of a descriptor, closed on every return path. A negative value means there is nothing
// to close, so a failed open can be wrapped directly.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership and leaves -1 behind, so the destructor does not close the same number a
  // second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Creates `dir` (mode 0700) if it does not exist and checks that it is a
// real directory of ours that nobody else can enter.
Result<void, KeychainError> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // Missing parents get default permissions; only the last folder is created with mode 0700.
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return Err{KeychainError{"cannot create " + dir.parent_path().string() + ": " + ec.message()}};
  // An existing entry is accepted here, whatever it is; the open and the checks below decide
  // whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err{sys_error("cannot create", dir, errno)};
  }
  // O_NOFOLLOW with O_DIRECTORY rejects a link or a plain file. The checks and the mode change go
  // through this descriptor, so they concern the very directory that was opened, even if the path
  // is replaced meanwhile.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Err{sys_error("cannot open", dir, errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{sys_error("cannot inspect", dir, errno)};
  if (st.st_uid != ::geteuid()) return Err{KeychainError{dir.string() + " belongs to another user"}};
  // Any group or other bit triggers the repair: 0755 & 077 is 055, so the mode becomes 0700, while
  // 0700 & 077 is 0 and nothing is changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return Err{sys_error("cannot make private", dir, errno)};
  }
  return {};
}

// The name becomes part of a file name, so a slash must not pass. The limit of 200 leaves room for
// what is added around it: ".json", or the leading dot, ".tmp.", process id and counter of a
// temporary name, within the usual 255 bytes.
bool valid_service_name(std::string_view service) {
  if (service.empty() || service == "." || service == ".." || service.size() > 200) return false;
  for (char c : service) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // Names with a leading dot are kept for the lock and temporary files, so a service cannot
  // collide with them.
  return service.front() != '.';
}

// write may take only part of the data, so the view shrinks by what was accepted until it is
// empty. An interrupted call is repeated with the same rest.
Result<void, KeychainError> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{sys_error("cannot write", path, errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead stores,
// which it could do since the string is cleared right after.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Holds an exclusive lock on "<folder>/.lock" so read-modify-write cycles of
// several processes do not lose each other's updates.
class FolderLock {
 public:
  // Waits without a time limit until the lock is free. flock belongs to the open file, and each
  // call opens the file anew, so two stores within one process exclude each other as well.
  static Result<FolderLock, KeychainError> acquire(const fs::path& folder) {
    fs::path path = folder / ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err{sys_error("cannot open", path, errno)};
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::close(fd);
        return Err{sys_error("cannot lock", path, err)};
      }
    }
    return FolderLock(fd);
  }
  // The source is left with -1, so that only the final owner closes the descriptor and thereby
  // ends the lock.
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

FileSecretStore::FileSecretStore(fs::path folder) : folder_(std::move(folder)) {}

Result<fs::path, KeychainError> FileSecretStore::default_folder() {
  LUMAPHORE_TRY(fs::path support, app_support_dir());
  return support / "secrets";
}

Result<fs::path, KeychainError> FileSecretStore::file_of(std::string_view service) const {
  if (!valid_service_name(service)) return Err{KeychainError{"unusable service name for the file store"}};
  return folder_ / (std::string(service) + ".json");
}

// Returns every account of the service. A missing file counts as an empty map, while a file that
// fails a check is an error, so that set() does not overwrite content it could not read.
Result<FileSecretStore::Map, KeychainError> FileSecretStore::load(std::string_view service) const {
  LUMAPHORE_TRY(fs::path path, file_of(service));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Map{};
    return Err{sys_error("cannot open", path, errno)};
  }
  // Inspecting the open descriptor rather than the path ties the checks to the file that is then
  // read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{sys_error("cannot inspect", path, errno)};
  if (!S_ISREG(st.st_mode)) return Err{KeychainError{path.string() + " is not a regular file"}};
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Err{KeychainError{path.string() + " is not private to this user"}};
  }
  // Must come before the resize below, which allocates as many bytes as the file claims to have.
  // The limit is 1 << 20, or 1,048,576 bytes.
  if (st.st_size > kMaxSecretFileBytes) return Err{KeychainError{path.string() + " is too large"}};
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{sys_error("cannot read", path, errno)};
    // The file ended earlier than fstat reported; the text is cut to the bytes that arrived.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  Map map;
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // ends in the error below. An empty file takes the same way.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  wipe(text);
  if (!doc.is_object()) return Err{KeychainError{path.string() + " is not a secret file"}};
  for (auto& [account, secret] : doc.items()) {
    if (!secret.is_string()) return Err{KeychainError{path.string() + " is not a secret file"}};
    map.emplace(account, secret.get<std::string>());
  }
  return map;
}

// Replaces the service's whole file with the given map. Callers must hold the folder lock from
// before their load(), or an update made in between would be lost.
Result<void, KeychainError> FileSecretStore::store(std::string_view service, const Map& map) const {
  LUMAPHORE_TRY(fs::path path, file_of(service));
  LUMAPHORE_TRY_VOID(ensure_private_dir(folder_));
  // No accounts means no file, which load() reads back as an empty map. A file that is already
  // gone is fine.
  if (map.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{sys_error("cannot remove", path, errno)};
    return {};
  }
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [account, secret] : map) doc[account] = secret;
  std::string text;
  // dump() throws on text that is not UTF-8. This happens before any file is touched, so the
  // stored values stay as they were.
  try {
    text = doc.dump();
  } catch (const nlohmann::json::type_error&) {
    // The file holds JSON text; bytes that are not UTF-8 cannot be kept in it.
    return Err{KeychainError{"a secret or account name is not valid UTF-8 text"}};
  }

  // Process id and counter together keep temporary names apart between processes and between
  // stores in one process, for example ".svc.tmp.1234.0" and then ".svc.tmp.1234.1".
  static std::atomic<uint64_t> counter{0};
  // Built by appending: GCC 12 at -O3 reports a false overlap (-Wrestrict)
  // for a chain of operator+ that starts with a literal.
  std::string name(".");
  name.append(service).append(".tmp.").append(std::to_string(::getpid())).append(".");
  name.append(std::to_string(counter.fetch_add(1)));
  fs::path tmp = folder_ / name;
  // O_EXCL insists on a new file, so a leftover or a link under this name is an error and is not
  // written through.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    wipe(text);
    return Err{sys_error("cannot create", tmp, errno)};
  }
  auto written = write_all(fd.get(), text, tmp);
  wipe(text);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (!written.ok() || ::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (!written.ok()) return written;
    return Err{sys_error("cannot sync", tmp, err)};
  }
  // Closed by hand because close can still report a write error, which the destructor would
  // ignore.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err{sys_error("cannot close", tmp, err)};
  }
  // Swaps the new content in with one step. Until it succeeds the old file is untouched, and a
  // failure only removes the temporary one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err{sys_error("cannot replace", path, err)};
  }
  // Syncing the folder makes the rename itself durable. Its result is ignored, since the new
  // content is already in place.
  Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Result<std::optional<std::string>, KeychainError> FileSecretStore::get(std::string_view service,
                                                                       std::string_view account) {
  std::lock_guard lock(mutex_);
  LUMAPHORE_TRY(Map map, load(service));
  auto it = map.find(account);
  if (it == map.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

// The order matters: the folder must exist before its lock file can be opened, and the lock must
// be held before load() so that the map is current when it is written back.
Result<void, KeychainError> FileSecretStore::set(std::string_view service, std::string_view account,
                                                 std::string_view secret) {
  std::lock_guard lock(mutex_);
  LUMAPHORE_TRY_VOID(ensure_private_dir(folder_));
  LUMAPHORE_TRY(FolderLock folder_lock, FolderLock::acquire(folder_));
  LUMAPHORE_TRY(Map map, load(service));
  map.insert_or_assign(std::string(account), std::string(secret));
  return store(service, map);
}

Result<void, KeychainError> FileSecretStore::remove(std::string_view service,
                                                    std::string_view account) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // Returning early keeps a removal from creating the folder and its lock file.
  if (!fs::exists(folder_, ec)) return {};  // nothing stored yet
  LUMAPHORE_TRY_VOID(ensure_private_dir(folder_));
  LUMAPHORE_TRY(FolderLock folder_lock, FolderLock::acquire(folder_));
  LUMAPHORE_TRY(Map map, load(service));
  auto it = map.find(account);
  // An unknown account is a success and leaves the file unwritten.
  if (it == map.end()) return {};
  map.erase(it);
  return store(service, map);
}

}  // namespace lumaphore::keychain
