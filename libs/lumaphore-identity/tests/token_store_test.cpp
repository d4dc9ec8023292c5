/*
 * Checks how tokens are stored, cached and moved out of the legacy file. The storage under test
 * writes to a MemorySecretStore, which records calls, can be told to fail a given operation, and
 * can be inspected with peek() without going through the storage. The caching tests compare what
 * the cache answers with what reached the store. The migration tests give each run a real file in
 * a temporary folder and check three things together: the result, the keychain contents and
 * whether the file is still there.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lumaphore/identity/token_store.hpp"
#include "test_support.hpp"

namespace lumaphore::identity {
namespace {

using keychain::MemorySecretStore;
using Op = MemorySecretStore::Op;
using testing::LogCapture;
using testing::TempDir;

// The AppStorage test near the end needs this to equal the service name that app_token_storage
// derives from "client".
constexpr const char* kService = "Lumaphore.client";

TEST(KeyringTokenStorage, ItemLayoutAndClearOrder) {
  auto secrets = std::make_shared<MemorySecretStore>();
  KeyringTokenStorage storage(kService, secrets);
  ASSERT_TRUE(storage.set("email", "a@b").ok());
  EXPECT_EQ(secrets->peek(kService, "account:email"), "a@b");
  EXPECT_EQ(storage.get("email").value(), "a@b");
  // An absent item is a success holding nullopt, not an error, so callers can tell "not signed in"
  // from "keyring unreadable".
  EXPECT_EQ(storage.get("refresh_token").value(), std::nullopt);
  ASSERT_TRUE(storage.remove("device_id").ok());  // missing: fine

  // Drops the calls made by the steps above, so that the loop below sees those of clear_all alone.
  secrets->clear_calls();
  ASSERT_TRUE(storage.clear_all().ok());
  std::vector<std::string> removed;
  for (const auto& c : secrets->calls()) {
    // Each recorded call has to be a removal: clear_all may not look first to see which items
    // exist.
    EXPECT_EQ(c.op, Op::Remove);
    EXPECT_EQ(c.service, kService);
    removed.push_back(c.account);
  }
  // The order is part of the contract. Both tokens go first, so a clear that stops early has
  // already removed the credentials; items that were never stored are still asked for.
  EXPECT_EQ(removed, (std::vector<std::string>{"account:access_token", "account:refresh_token",
                                               "account:email", "account:device_id",
                                               "account:device_private_key",
                                               "account:device_key_version",
                                               "account:coordinator_url"}));
  EXPECT_TRUE(secrets->contents().empty());
}

TEST(KeyringTokenStorage, FailuresBecomeStorageErrors) {
  auto secrets = std::make_shared<MemorySecretStore>();
  KeyringTokenStorage storage(kService, secrets);
  // The last argument limits the failure to one call; later reads of the account work again.
  secrets->fail(Op::Get, "account:email", "keyring locked", 1);
  EXPECT_EQ(storage.get("email").error().to_string(), "token storage error: keyring locked");
  // With no secret store at all, the reason passed in becomes the text of the error.
  KeyringTokenStorage unavailable(kService, nullptr, "no home folder");
  EXPECT_EQ(unavailable.set("email", "x").error().to_string(), "token storage error: no home folder");
}

TEST(CachingTokenStorage, ServesHitsFromTheCacheAndNeverCachesMisses) {
  auto secrets = std::make_shared<MemorySecretStore>();
  auto storage = CachingTokenStorage::wrap(std::make_shared<KeyringTokenStorage>(kService, secrets));
  secrets->put(kService, "account:email", "a@b");

  EXPECT_EQ(storage->get("email").value(), "a@b");
  EXPECT_EQ(storage->get("email").value(), "a@b");
  EXPECT_EQ(storage->get("device_id").value(), std::nullopt);
  EXPECT_EQ(storage->get("device_id").value(), std::nullopt);
  // Counts the reads that reached the secret store for one account; a read answered by the cache
  // leaves no record there.
  auto gets = [&](const std::string& account) {
    size_t n = 0;
    for (const auto& c : secrets->calls()) n += (c.op == Op::Get && c.account == account);
    return n;
  };
  EXPECT_EQ(gets("account:email"), 1u);      // second read was a hit
  EXPECT_EQ(gets("account:device_id"), 2u);  // a miss asks again

  ASSERT_TRUE(storage->set("device_id", "id-1").ok());
  EXPECT_EQ(storage->get("device_id").value(), "id-1");
  // Still 2, the two earlier misses: a successful set fills the cache, so this read adds none.
  EXPECT_EQ(gets("account:device_id"), 2u);  // served from the cache

  // A failed write leaves the cache as it was.
  secrets->fail(Op::Set, "account:device_id", "denied", 1);
  // The store has to be written before the cache. In the other order the refused "id-2" would be
  // served although it was never saved.
  EXPECT_FALSE(storage->set("device_id", "id-2").ok());
  EXPECT_EQ(storage->get("device_id").value(), "id-1");

  // A failed delete keeps the cached value; a good one drops it.
  secrets->fail(Op::Remove, "account:device_id", "denied", 1);
  EXPECT_FALSE(storage->remove("device_id").ok());
  EXPECT_EQ(storage->get("device_id").value(), "id-1");
  ASSERT_TRUE(storage->remove("device_id").ok());
  // With the entry dropped, this read goes back to the store and finds nothing there either.
  EXPECT_EQ(storage->get("device_id").value(), std::nullopt);
}

TEST(CachingTokenStorage, ClearAllFailingPartWayKeepsTheCache) {
  auto secrets = std::make_shared<MemorySecretStore>();
  auto storage = CachingTokenStorage::wrap(std::make_shared<KeyringTokenStorage>(kService, secrets));
  for (auto key : kStoredKeys) ASSERT_TRUE(storage->set(key, "v").ok());
  // Email is third in the removal order, so the two tokens are gone by the time the failure comes,
  // and everything from email to coordinator_url, the last one, remains.
  secrets->fail(Op::Remove, "account:email", "denied", 1);
  EXPECT_EQ(storage->clear_all().error().to_string(), "token storage error: denied");
  EXPECT_EQ(secrets->peek(kService, "account:access_token"), std::nullopt);
  EXPECT_EQ(secrets->peek(kService, "account:refresh_token"), std::nullopt);
  EXPECT_EQ(secrets->peek(kService, "account:email"), "v");
  EXPECT_EQ(secrets->peek(kService, "account:coordinator_url"), "v");
  // The cache is emptied only after a full success, so here it answers "v" for an item the store
  // no longer has.
  EXPECT_EQ(storage->get("access_token").value(), "v");  // the cache still holds it
}

// Eight threads ask for the same uncached key. For a single store read, the lookup, the read and
// the filling of the cache must be one step under a lock; otherwise several threads could miss
// together. The key must exist, since a miss is not cached and would be read by each thread.
TEST(CachingTokenStorage, ConcurrentMissesReadTheStoreOnce) {
  auto secrets = std::make_shared<MemorySecretStore>();
  secrets->put(kService, "account:refresh_token", "r");
  auto storage = CachingTokenStorage::wrap(std::make_shared<KeyringTokenStorage>(kService, secrets));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(storage->get("refresh_token").value(), "r"); });
  }
  for (auto& t : threads) t.join();
  // The total can be checked because seeding with put() is not recorded as a call.
  EXPECT_EQ(secrets->calls().size(), 1u);
}

// --- Migration of the legacy file -------------------------------------------------

class Migration : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // migration reads it. Binary mode keeps line ends as given.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  bool file_exists() const { return std::filesystem::exists(path_); }

  // Declared first because path_ is built from it, and file_ from path_; it is also destroyed
  // last, taking any remaining file with it.
  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "tokens.json";
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  KeyringTokenStorage keychain_{kService, secrets_};
  FileTokenStorage file_{path_};
};

TEST_F(Migration, NoFileDoesNothing) {
  // A successful result is false when there is no file or the keychain is already signed in, and
  // true when the file was dealt with, even if it was blank.
  EXPECT_FALSE(migrate_file_store(file_, keychain_).value());
  EXPECT_TRUE(secrets_->calls().empty());
}

TEST_F(Migration, WhiteSpaceOnlyFileIsDeletedWithoutWrites) {
  // The text includes a no-break space, so trimming ASCII white space alone would leave something
  // that is not JSON and fail.
  write(" \n\t\u00a0\r\n");
  EXPECT_TRUE(migrate_file_store(file_, keychain_).value());
  EXPECT_FALSE(file_exists());
  // Only writes are ruled out; the migration may still read the keychain.
  for (const auto& c : secrets_->calls()) EXPECT_NE(c.op, Op::Set);
}

TEST_F(Migration, CopiesKnownKeysInOrderAndDropsOthers) {
  write(R"({"stray":"x","email":"e@x","refresh_token":"r-1"})");
  EXPECT_TRUE(migrate_file_store(file_, keychain_).value());
  EXPECT_FALSE(file_exists());
  std::vector<std::string> sets;
  for (const auto& c : secrets_->calls()) {
    if (c.op == Op::Set) sets.push_back(c.account);
  }
  // The file lists email before refresh_token, yet the token is written first: the order comes
  // from the known keys, not from the JSON.
  EXPECT_EQ(sets, (std::vector<std::string>{"account:refresh_token", "account:email"}));
  EXPECT_EQ(secrets_->peek(kService, "account:refresh_token"), "r-1");
  // Two items in total shows that "stray" was not copied under some other account name.
  EXPECT_EQ(secrets_->contents().size(), 2u);
}

TEST_F(Migration, KeychainAlreadySignedInWins) {
  secrets_->put(kService, "account:refresh_token", "kept");
  write(R"({"access_token":"a","refresh_token":"old"})");
  EXPECT_FALSE(migrate_file_store(file_, keychain_).value());
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(secrets_->peek(kService, "account:refresh_token"), "kept");
  // Nothing is merged: an access token from the old file must not end up beside a refresh token
  // from a different sign-in.
  EXPECT_EQ(secrets_->peek(kService, "account:access_token"), std::nullopt);
}

TEST_F(Migration, FailuresKeepTheFile) {
  // The cases cover text that does not parse, JSON of the wrong shape, a refused write, a write
  // that succeeds but reads back as "other", and a refused read. In each the file may be the only
  // good copy, so it has to survive.
  struct Case {
    const char* content;
    std::function<void(MemorySecretStore&)> arrange;
    const char* error_part;
  } cases[] = {
      {"{not json", [](MemorySecretStore&) {}, "invalid JSON"},
      {R"({"email":5})", [](MemorySecretStore&) {}, "object of strings"},
      {R"(["refresh_token"])", [](MemorySecretStore&) {}, "object of strings"},
      {R"({"refresh_token":"r","email":"e"})",
       [](MemorySecretStore& s) { s.fail(Op::Set, "account:email", "write refused", 1); }, "write refused"},
      {R"({"refresh_token":"r","email":"e"})",
       [](MemorySecretStore& s) { s.override_get("account:email", std::string("other")); },
       "keychain read-back mismatch for email"},
      {R"({"refresh_token":"r"})",
       [](MemorySecretStore& s) { s.fail(Op::Get, "account:refresh_token", "locked", 1); }, "locked"},
  };
  for (const auto& c : cases) {
    // A new store for each case, so that items copied by one, such as a refresh token, do not make
    // the next look signed in.
    auto secrets = std::make_shared<MemorySecretStore>();
    KeyringTokenStorage keychain(kService, secrets);
    c.arrange(*secrets);
    // Replaces the file that the previous case left behind.
    write(c.content);
    auto r = migrate_file_store(file_, keychain);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().kind, IdentityError::Kind::Storage);
    // Looks for a part only, since the message may carry more detail around it.
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    EXPECT_TRUE(file_exists()) << c.content;
  }
}

TEST_F(Migration, PartialCopyKeepsWhatWasCopiedAndRetriesNextStart) {
  write(R"({"access_token":"a","refresh_token":"r","email":"e"})");
  // Email is copied after both tokens, so this failure strikes when they are already in the
  // keychain. They are not rolled back.
  secrets_->fail(Op::Set, "account:email", "write refused", 1);
  ASSERT_FALSE(migrate_file_store(file_, keychain_).ok());
  EXPECT_EQ(secrets_->peek(kService, "account:access_token"), "a");
  EXPECT_EQ(secrets_->peek(kService, "account:refresh_token"), "r");
  EXPECT_TRUE(file_exists());
  // Next start: the keychain now holds a refresh token, so the file is dropped.
  EXPECT_FALSE(migrate_file_store(file_, keychain_).value());
  // The second run follows the same path as KeychainAlreadySignedInWins: it returns false, takes
  // nothing from the file and deletes it.
  EXPECT_FALSE(file_exists());
}

TEST_F(Migration, AppStorageLogsAFailedMigrationOnceAndStillWorks) {
  // Has to exist before app_token_storage runs, because the migration happens, and logs, inside
  // that call.
  LogCapture logs;
  write("{corrupt");
  auto storage = app_token_storage("client", secrets_, file_);
  auto lines = logs.lines_of("lumaphore_identity::token_store");
  ASSERT_EQ(lines.size(), 1u);
  // A prefix check: what follows is the detail of the parse error, which this test leaves open.
  EXPECT_EQ(lines[0].rfind("token migration from tokens.json failed: token storage error: ", 0), 0u);
  EXPECT_TRUE(file_exists());
  ASSERT_TRUE(storage->set("email", "e").ok());
  // The failed migration does not block the storage: a write still lands in the keychain, under
  // the service made from "client".
  EXPECT_EQ(secrets_->peek(kService, "account:email"), "e");
}

TEST(LegacyFile, LivesInTheApplicationSupportFolder) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old_xdg only tells
  // whether the variable was set.
  std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // EXPECT rather than ASSERT, so that a failure still reaches the line that restores the
  // environment.
  EXPECT_EQ(FileTokenStorage::default_app_support().path(), "/cfg/Lumaphore/tokens.json");
  // An unset variable is removed again, not set to an empty string, which is a different state.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(AppStorageDir, KeepsTheLastValue) {
  set_app_storage_dir("/a");
  set_app_storage_dir("/b");
  EXPECT_EQ(app_storage_dir(), "/b");
}

}  // namespace
}  // namespace lumaphore::identity
