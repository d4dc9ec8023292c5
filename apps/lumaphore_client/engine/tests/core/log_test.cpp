/*
 * Checks the engine's log from the filter to the file: which records are written, where the file
 * goes, when it is rotated, who may read it and how outside text is cleaned. Set-up takes effect
 * once until reset_for_tests, so the tests that open a log use a fixture that resets before and
 * after. They call init_with or init_app, write records and read the file back without flushing,
 * so a record has to reach the file as it is written. Some tests change environment variables or
 * the umask, which the whole process shares.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bridge/api.hpp"

namespace lumaphore::engine::log {
namespace {

namespace fs = std::filesystem;

// A fresh folder for each instance, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string and not a constant.
    std::string tmpl = (fs::temp_directory_path() / "lumaphore-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes a file of a given size without writing its content; resize_file fills it with zeros.
void write_size(const fs::path& p, std::uintmax_t size) {
  fs::create_directories(p.parent_path());
  { std::ofstream out(p); }
  // resize_file needs an existing file, which the stream above created and closed.
  fs::resize_file(p, size);
}

// gtest destroys the fixture after TearDown, so the log is reset before dir_ deletes its folder.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_for_tests(); }
  void TearDown() override { detail::reset_for_tests(); }
  TempDir dir_;
};

TEST(LogFilter, DefaultFilterByTargetAndLevel) {
  // The cases show that a target matches by its beginning and with exact case: "other::lumaphore"
  // and "Lumaphore_engine" get the level of unlisted targets, which is warn. A record whose own
  // level is off is not written.
  const auto f = Filter::parse(kDefaultFilter);
  struct Case {
    const char* target;
    Level level;
    bool written;
  } cases[] = {
      {"lumaphore_engine::video", Level::info, true},
      {"lumaphore_engine::video", Level::debug, false},
      {"lumaphore_network::media", Level::info, true},
      {"lumaphore_network::media", Level::debug, false},
      {"lumaphore", Level::info, true},
      {"gstreamer", Level::info, false},
      {"gstreamer", Level::warn, true},
      {"gstreamer", Level::error, true},
      {"other::lumaphore", Level::info, false},
      {"Lumaphore_engine", Level::info, false},
      {"lumaphore_engine::video", Level::off, false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.target, c.level), c.written) << c.target << " " << int(c.level);
}

// A bare level applies to every target, replacing the default entries too: "error" silences
// lumaphore_network at warn. A named entry in the same override still wins for its target, and the
// longer name wins over the shorter, so lumaphore_engine=warn leaves lumaphore_network at info.
// Entries that cannot be parsed, and empty ones, are skipped and the defaults stay.
TEST(LogFilter, OverridesAddAndReplaceEntries) {
  struct Case {
    const char* override_spec;
    const char* target;
    Level level;
    bool written;
  } cases[] = {
      {"debug", "lumaphore_engine::video", Level::debug, true},
      {"debug", "gstreamer", Level::debug, true},
      {"debug", "gstreamer", Level::trace, false},
      {"lumaphore_engine::video=trace", "lumaphore_engine::video", Level::trace, true},
      {"lumaphore_engine::video=trace", "lumaphore_engine::bridge", Level::debug, false},
      {"lumaphore_engine::video=trace", "gstreamer", Level::info, false},
      {"lumaphore_engine=warn", "lumaphore_engine::video", Level::info, false},
      {"lumaphore_engine=warn", "lumaphore_network", Level::info, true},
      {"off", "lumaphore_engine::video", Level::error, false},
      {"error,lumaphore_engine=debug", "lumaphore_network", Level::warn, false},
      {"error,lumaphore_engine=debug", "lumaphore_engine::x", Level::debug, true},
      {"nonsense=loud,,", "lumaphore_engine::video", Level::info, true},
      {"nonsense=loud,,", "lumaphore_engine::video", Level::debug, false},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, because apply_override changes the filter.
    auto f = Filter::parse(kDefaultFilter);
    f.apply_override(c.override_spec);
    EXPECT_EQ(f.enabled(c.target, c.level), c.written) << c.override_spec << " / " << c.target;
  }
}

TEST_F(LogTest, RecordsBeforeSetUpAreDropped) {
  // Without a set-up even an error is not enabled.
  EXPECT_FALSE(enabled("lumaphore_engine::video", Level::error));
  error("lumaphore_engine::video", "dropped {}", 1);  // nothing to write to, no crash
}

TEST_F(LogTest, SetUpCreatesTheFolderAndWritesFilteredLines) {
  const auto file = dir_.path() / "state" / "Lumaphore" / "client.log";
  // nullopt means no override, so the default filter applies.
  detail::init_with(file, std::nullopt);
  ASSERT_TRUE(fs::exists(file.parent_path()));
  info("lumaphore_engine::video", "session {} started", 7);
  debug("lumaphore_engine::video", "not written");
  info("gstreamer", "not written either");
  warn("gstreamer", "pipeline {}", "warned");
  const auto text = read_file(file);
  EXPECT_NE(text.find("lumaphore_engine::video: session 7 started"), std::string::npos) << text;
  EXPECT_NE(text.find("gstreamer: pipeline warned"), std::string::npos) << text;
  // Both unwanted records contain this text, so one search covers them.
  EXPECT_EQ(text.find("not written"), std::string::npos) << text;
  EXPECT_NE(text.find(" info "), std::string::npos) << text;
}

TEST_F(LogTest, LibraryLoggersMadeAfterSetUpWriteThroughTheFilter) {
  const auto file = dir_.path() / "client.log";
  detail::init_with(file, std::nullopt);
  // spdlog's clone shares the sinks of the default logger and changes the name. The filter uses
  // that name as the target, so cloning has to come after set-up to get the log's sinks.
  auto lib = spdlog::default_logger()->clone("lumaphore_network::media");
  lib->info("route {}", "lan");
  lib->debug("hidden");
  auto other = spdlog::default_logger()->clone("webrtc");
  other->info("hidden too");
  const auto text = read_file(file);
  EXPECT_NE(text.find("lumaphore_network::media: route lan"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

TEST_F(LogTest, RotationHappensOnlyAboveEightMebibytes) {
  // The limit itself does not rotate: only a file at least one byte larger is moved to
  // client.log.1.
  struct Case {
    std::uintmax_t size;
    bool rotated;
  } cases[] = {{kRotateAboveBytes - 1, false}, {kRotateAboveBytes, false}, {kRotateAboveBytes + 1, true},
               {9ull * 1024 * 1024, true}};
  for (const auto& c : cases) {
    TempDir d;
    const auto file = d.path() / "Lumaphore" / "client.log";
    const auto older = d.path() / "Lumaphore" / "client.log.1";
    write_size(older, 5);  // an older copy is replaced
    write_size(file, c.size);
    // Without the reset, only the first case's init_with would open a file.
    detail::reset_for_tests();
    detail::init_with(file, std::nullopt);
    warn("lumaphore_engine::core", "after start");
    if (c.rotated) {
      // The size shows that the large file was moved here over the five-byte copy.
      EXPECT_EQ(fs::file_size(older), c.size);
      EXPECT_LT(fs::file_size(file), 1000u) << "a fresh file";
    } else {
      // Still the five bytes written above, so nothing was moved.
      EXPECT_EQ(fs::file_size(older), 5u);
      EXPECT_GT(fs::file_size(file), c.size) << "appended to";
    }
  }
}

TEST_F(LogTest, ASecondSetUpOpensNothing) {
  // The counter is compared by difference, so opens from earlier tests do not matter.
  const auto opens = detail::log_file_opens();
  const auto file = dir_.path() / "client.log";
  std::vector<std::thread> threads;
  // Four threads race to set up the same file, and only one may open it.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { detail::init_with(file, std::nullopt); });
  for (auto& t : threads) t.join();
  // A different path makes no difference once set-up has happened.
  detail::init_with(dir_.path() / "other.log", std::nullopt);
  EXPECT_EQ(detail::log_file_opens(), opens + 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "other.log"));
}

TEST_F(LogTest, AFolderThatCannotBeMadeLeavesNoLogAndSpendsTheSetUp) {
  write_size(dir_.path() / "blocker", 1);  // a file where the folder should be
  detail::init_with(dir_.path() / "blocker" / "Lumaphore" / "client.log", std::nullopt);
  EXPECT_FALSE(enabled("lumaphore_engine::video", Level::error));
  // This path would work, but the failed attempt has already used up the one set-up.
  detail::init_with(dir_.path() / "client.log", std::nullopt);
  EXPECT_FALSE(fs::exists(dir_.path() / "client.log")) << "no retry";
}

TEST_F(LogTest, InitAppUsesTheStateFolderAndTheOverrideVariable) {
  ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
  ::setenv(kFilterVariable, "debug", 1);
  const auto opens = detail::log_file_opens();
  // The second call must change nothing, which the count of opens below confirms.
  api::init_app();
  api::init_app();
  ::unsetenv(kFilterVariable);
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(detail::log_file_opens(), opens + 1);
  const auto file = dir_.path() / "Lumaphore" / "client.log";
  debug("lumaphore_engine::video", "debug is on");
  // The bare "debug" from the variable reaches targets outside the engine too. The variable is
  // already unset by now, so the filter was fixed at set-up.
  debug("gstreamer", "for everyone");
  const auto text = read_file(file);
  EXPECT_NE(text.find("debug is on"), std::string::npos);
  EXPECT_NE(text.find("for everyone"), std::string::npos);
}

// Keeps all permission bits, the set-id and sticky ones included, so an unexpected one fails the
// comparisons below.
fs::perms perms_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Only the user reads the log: whatever the file-creation mask, the file is
// 0600 and the folders it made 0700; a file or folder left more open (an
// older version, a copy) is narrowed. Folders it did not make stay as they are.
TEST_F(LogTest, TheLogAndItsFoldersAreTheUsersAlone) {
  constexpr auto kFile = fs::perms::owner_read | fs::perms::owner_write;
  constexpr auto kFolder = fs::perms::owner_all;
  // With mask 0, files and folders created with default permissions would be open to all, so
  // narrow ones must come from the log code itself.
  const auto mask = ::umask(0);  // the most open mask: nothing taken away
  {
    const auto file = dir_.path() / "state" / "Lumaphore" / "client.log";
    // Gives the existing folder group access, to show below that set-up leaves it alone.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    detail::init_with(file, std::nullopt);
    warn("lumaphore_engine::core", "written");
    EXPECT_EQ(perms_of(file), kFile);
    EXPECT_EQ(perms_of(file.parent_path()), kFolder);
    // Intermediate folders that set-up had to create are narrowed as well, not just the last one.
    EXPECT_EQ(perms_of(dir_.path() / "state"), kFolder);
    EXPECT_EQ(perms_of(dir_.path()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_NE(read_file(file).find("written"), std::string::npos);
  }
  {
    // Lets the second set-up in this test take effect.
    detail::reset_for_tests();
    const auto file = dir_.path() / "old" / "Lumaphore" / "client.log";
    write_size(file, 3);
    write_size(dir_.path() / "old" / "Lumaphore" / "client.log.1", 3);
    // Opened up after creation, so that set-up finds a folder and files that are too open.
    fs::permissions(file.parent_path(), fs::perms::all);
    fs::permissions(file, fs::perms::all);
    fs::permissions(dir_.path() / "old" / "Lumaphore" / "client.log.1", fs::perms::all);
    detail::init_with(file, std::nullopt);
    EXPECT_EQ(perms_of(file), kFile);
    // Narrowed although three bytes are far too few to cause a rotation.
    EXPECT_EQ(perms_of(dir_.path() / "old" / "Lumaphore" / "client.log.1"), kFile);
    EXPECT_EQ(perms_of(file.parent_path()), kFolder);
    // write_size created this folder under mask 0, so it was open to all and stays so.
    EXPECT_EQ(perms_of(dir_.path() / "old"), fs::perms::all) << "not the log's own folder";
    EXPECT_TRUE(enabled("lumaphore_engine::core", Level::warn));
  }
  ::umask(mask);
}

// A coordinator's error reply or a peer's message in a record: one line,
// bounded, with no secret in it.
TEST(LogRecord, OutsideTextIsOneBoundedLineWithoutSecrets) {
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  // Control characters become visible escapes, so a newline turns into a backslash and an n and
  // cannot start a forged record. Only the value of a secret is replaced: its key, the quotes
  // around the key and the spacing stay. A key word needs a separator and a value after it, so
  // "token refresh failed" is unchanged, and so is ice-ufrag.
  const Case cases[] = {
      {"forged line", "API error (401): denied\n2026-01-01T00:00:00Z error lumaphore_engine::video: forged",
       "API error (401): denied\\n2026-01-01T00:00:00Z error lumaphore_engine::video: forged"},
      {"terminal escapes", "API error (500): \x1b[2J\rboom", "API error (500): \\x1b[2J\\rboom"},
      {"json tokens", R"(API error (400): {"access_token":"eyJhbGc","refresh_token": "r-1","error":"bad"})",
       R"(API error (400): {"access_token":[redacted],"refresh_token": [redacted],"error":"bad"})"},
      {"form values", "body token=abc123&password=hunter2&x=1", "body token=[redacted]&password=[redacted]&x=1"},
      {"bearer", "Authorization: Bearer abc.def.ghi sent", "Authorization: Bearer [redacted] sent"},
      {"sdp credentials", "a=ice-pwd:Zx9 a=ice-ufrag:u1", "a=ice-pwd:[redacted] a=ice-ufrag:u1"},
      {"words only", "token refresh failed: not logged in", "token refresh failed: not logged in"},
      {"session key", "session_key = 'k1' kept", "session_key = [redacted] kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::clean_record(c.message), c.written) << c.name;

  // One mebibyte, well past the limit for a record.
  const std::string body(1 << 20, 'x');
  const auto cut = detail::clean_record("API error (502): " + body);
  // The 40 bytes leave room for the closing note that says how many more bytes there were.
  EXPECT_LE(cut.size(), kMaxRecordBytes + 40);
  EXPECT_NE(cut.find("more bytes)"), std::string::npos);
}

TEST_F(LogTest, RecordsOfTheEngineAndTheLibrariesAreCleanedInTheFile) {
  const auto file = dir_.path() / "client.log";
  detail::init_with(file, std::nullopt);
  // The newline and the secret arrive through an argument, so cleaning has to work on the
  // formatted message.
  warn("lumaphore_engine::api::identity", "coordinator said: {}", "no\nlumaphore_engine::x: injected access_token=s3cr3t");
  auto lib = spdlog::default_logger()->clone("lumaphore_identity::device");
  // Long enough that the record is cut before the forged line at its end.
  std::string body(10000, 'y');
  body.append("\r\nforged");
  lib->warn("revoke failed: API error (403): {}", body);
  const auto text = read_file(file);
  // Two records, two line ends: the line breaks inside the messages did not reach the file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("forged"), std::string::npos) << "cut before it";
  EXPECT_NE(text.find("no\\nlumaphore_engine::x: injected access_token=[redacted]"), std::string::npos) << text;
  // The 400 bytes allow for what surrounds the two messages, such as target, level and the note
  // about the cut.
  EXPECT_LT(text.size(), 2 * kMaxRecordBytes + 400);
}

TEST(LogPath, StateFolderFromTheEnvironmentOrTheHome) {
  const char* old_home = std::getenv("HOME");
  // Copied at once, because changing the variable can invalidate the pointer from getenv.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("XDG_STATE_HOME", "/var/state-here", 1);
  EXPECT_EQ(default_log_path(), fs::path("/var/state-here/Lumaphore/client.log"));
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A relative XDG_STATE_HOME is ignored, so the path falls back to .local/state under HOME.
  EXPECT_EQ(default_log_path(), fs::path("/home/someone/.local/state/Lumaphore/client.log"));
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  const auto from_passwd = default_log_path();  // the password database's home
  ASSERT_TRUE(from_passwd.has_value());
  EXPECT_TRUE(from_passwd->is_absolute());
  // A HOME that was not set before stays unset instead of becoming an empty string.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace lumaphore::engine::log
