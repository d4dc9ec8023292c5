/*
 * Exercises the file store on real temporary folders, the folder lookup under changed environment
 * variables, and the in-memory store's faults and call list. The file tests look at results
 * through the store and also at modes, links and leftover names on disk. The folder test alters
 * the environment of the whole process and puts it back at its end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <thread>

#include "lumaphore/keychain/secret_store.hpp"

namespace lumaphore::keychain {
namespace {

namespace fs = std::filesystem;

// A fresh folder for each test, removed with its content on destruction. Declared before the store
// in each test, it outlives the store.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lumaphore-keychain-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error code form does not throw, which matters in a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// lstat reports on a link itself and not on its target. The mask 07777 keeps the permission and
// special bits and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileSecretStore, TextThatIsNotUtf8IsRefusedNotThrown) {
  TempDir tmp;
  FileSecretStore store(tmp.path() / "secrets");
  ASSERT_TRUE(store.set("Lumaphore.client", "account:email", "kept").ok());
  // A lone E9 byte at the end starts a UTF-8 sequence that never continues, so the JSON text
  // cannot be built.
  auto r = store.set("Lumaphore.client", "account:email", "caf\xE9");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.find("caf"), std::string::npos);  // the secret is not quoted
  // The refusal comes before the file is replaced, so the earlier value must survive.
  EXPECT_EQ(store.get("Lumaphore.client", "account:email").value(), "kept");
}

// Walks one service through its life: absent, set, overwritten, partly removed, and read by a
// second store.
TEST(FileSecretStore, RoundTripsWithPrivateFolderAndFile) {
  TempDir tmp;
  FileSecretStore store(tmp.path() / "support" / "secrets");
  // Neither "support" nor "secrets" exists yet; reading must report a missing value and not an
  // error.
  EXPECT_EQ(store.get("Lumaphore.client", "account:access_token").value(), std::nullopt);
  ASSERT_TRUE(store.set("Lumaphore.client", "account:access_token", "tok-1").ok());
  ASSERT_TRUE(store.set("Lumaphore.client", "account:email", "a@b").ok());
  ASSERT_TRUE(store.set("Lumaphore.client", "account:access_token", "tok-2").ok());
  EXPECT_EQ(store.get("Lumaphore.client", "account:access_token").value(), "tok-2");
  EXPECT_EQ(store.get("Other.service", "account:access_token").value(), std::nullopt);

  EXPECT_EQ(mode_of(store.folder()), 0700u);
  EXPECT_EQ(mode_of(store.folder() / "Lumaphore.client.json"), 0600u);
  // No temporary file is left behind.
  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(store.folder())) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  // The lock file stays by design, and three writes to one service still leave a single data file.
  EXPECT_EQ(entries, (std::vector<std::string>{".lock", "Lumaphore.client.json"}));

  ASSERT_TRUE(store.remove("Lumaphore.client", "account:access_token").ok());
  // Removing an account that was never set succeeds and must not disturb the others.
  ASSERT_TRUE(store.remove("Lumaphore.client", "account:never-set").ok());
  EXPECT_EQ(store.get("Lumaphore.client", "account:access_token").value(), std::nullopt);
  EXPECT_EQ(store.get("Lumaphore.client", "account:email").value(), "a@b");
  // A second store on the same folder (another process) sees the values.
  FileSecretStore other(store.folder());
  // Nothing is cached in a store object, so a new one reads what the first wrote.
  EXPECT_EQ(other.get("Lumaphore.client", "account:email").value(), "a@b");
}

// Each case puts something unacceptable in place of a valid file or name and expects an error, not
// a fallback to an empty map.
TEST(FileSecretStore, RefusesLinksForeignModesAndBadNames) {
  TempDir tmp;
  fs::path folder = tmp.path() / "secrets";
  FileSecretStore store(folder);
  ASSERT_TRUE(store.set("svc", "a", "v").ok());

  // A symbolic link in place of the file is not followed.
  fs::path target = tmp.path() / "elsewhere.json";
  { std::ofstream(target) << R"({"a":"planted"})"; }
  ::chmod(target.c_str(), 0600);
  // The target is a valid secret file with mode 0600, so only the link itself can be the reason
  // for refusing it.
  fs::create_symlink(target, folder / "linked.json");
  auto linked = store.get("linked", "a");
  ASSERT_FALSE(linked.ok());
  // set() already fails while loading, before it would write; the check that follows confirms that
  // the target kept its content.
  EXPECT_FALSE(store.set("linked", "a", "x").ok());
  { std::ifstream in(target); std::string s; std::getline(in, s); EXPECT_EQ(s, R"({"a":"planted"})"); }

  // A file others can read is refused.
  ::chmod((folder / "svc.json").c_str(), 0644);
  // 0644 & 077 is 044, so group and others can read the file. Unlike the folder's mode, the file's
  // mode is not repaired.
  auto open = store.get("svc", "a");
  ASSERT_FALSE(open.ok());
  EXPECT_NE(open.error().message.find("not private"), std::string::npos);

  // Names that would leave the folder are refused.
  EXPECT_FALSE(store.set("../escape", "a", "v").ok());
  // An empty name would otherwise map to ".json".
  EXPECT_FALSE(store.set("", "a", "v").ok());
}

// Four threads write ten distinct accounts each to one service, so all 40 updates go through the
// same file. If loading and writing back were not under one lock, a writer would put back an old
// map and drop another's account.
TEST(FileSecretStore, ConcurrentWritersKeepEveryValue) {
  TempDir tmp;
  FileSecretStore store(tmp.path() / "secrets");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A store of its own, as another process would have: only the folder
      // lock keeps the writers apart.
      FileSecretStore store(tmp.path() / "secrets");
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(store.set("svc", "k" + std::to_string(t) + "-" + std::to_string(i), "v").ok());
      }
    });
  }
  // All writers must be done before the values are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(store.get("svc", "k" + std::to_string(t) + "-" + std::to_string(i)).value(), "v");
}

TEST(Folders, AppSupportFollowsXdgThenHomeThenPasswordDatabase) {
  const char* old_home = std::getenv("HOME");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv and unsetenv may invalidate the pointers that getenv returned.
  std::string saved_home = old_home ? old_home : "";
  std::string saved_xdg = old_xdg ? old_xdg : "";

  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app_support_dir().value(), fs::path("/cfg/Lumaphore"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(app_support_dir().value(), fs::path("/home/u/.config/Lumaphore"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "relative-home", 1);  // never relative to the working directory
  // The outcome now rests on the machine's password database, so a failure is accepted, but a path
  // that is returned must be absolute.
  auto home = home_dir();
  if (home.ok()) {
    EXPECT_TRUE(home.value().is_absolute());
  }
  ::unsetenv("HOME");
  home = home_dir();
  if (home.ok()) {
    EXPECT_TRUE(home.value().is_absolute());
  }

  // A variable that was unset before is unset again, not left as an empty string.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(MemorySecretStore, InjectsFaultsAndRecordsCalls) {
  MemorySecretStore store;
  // Aimed at account "b" only, so the set of "a" that follows neither fails nor uses up the fault.
  store.fail(MemorySecretStore::Op::Set, "b", "disk full", 1);
  EXPECT_TRUE(store.set("s", "a", "1").ok());
  auto failed = store.set("s", "b", "2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_TRUE(store.set("s", "b", "2").ok());  // the fault was for one call only
  store.override_get("a", "other");
  EXPECT_EQ(store.get("s", "a").value(), "other");
  // The override changes what get() returns and leaves the stored item alone; peek() shows the
  // real one.
  EXPECT_EQ(store.peek("s", "a"), "1");
  using Op = MemorySecretStore::Op;
  // The failed set is listed too, so "b" appears twice, while fail, override_get and peek leave no
  // entry.
  std::vector<MemorySecretStore::Call> expected{
      {Op::Set, "s", "a"}, {Op::Set, "s", "b"}, {Op::Set, "s", "b"}, {Op::Get, "s", "a"}};
  EXPECT_EQ(store.calls(), expected);
}

}  // namespace
}  // namespace lumaphore::keychain
