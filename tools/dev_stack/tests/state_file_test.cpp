// The development stack's state file on disk: private from its creation,
// replaced whole, bounded when read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "state_file.hpp"

namespace lumaphore::dev_stack {
namespace {

namespace fs = std::filesystem;

// Gives each test its own new folder. The state file's path is only named here, not created, so a
// test starts with no file unless it makes one.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/lumaphore-state-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    path = folder / "state.json";
  }
  // Also runs when SetUp failed; the error code keeps the removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
  }
  // Permission bits without the file type, or 0 when the file cannot be examined.
  static unsigned mode_of(const fs::path& p) {
    struct stat info {};
    return ::stat(p.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
  }

  fs::path folder;
  fs::path path;
};

TEST_F(StateFileTest, ReplacesTheFileWithAPrivateOneWhateverTheUmask) {
  std::ofstream(path) << "an older state, readable by all";
  ::chmod(path.c_str(), 0644);
  // With a strict umask such as 077, a file created as 0666 would still end up 0600 and hide a
  // careless mode. The umask belongs to the whole process, so it is put back before an assertion
  // can return early.
  const mode_t umask_before = ::umask(0);
  const auto written = write_state_file(path.string(), "{\"counter\":1}");
  ::umask(umask_before);
  ASSERT_TRUE(written.ok()) << written.error();

  EXPECT_EQ(mode_of(path), 0600u);
  auto read = read_state_file(path.string());
  ASSERT_TRUE(read.ok()) << read.error();
  // Two layers: the read succeeded, and there was a file to read.
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, "{\"counter\":1}");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"state.json"}) << "a temporary file was left";
}

TEST_F(StateFileTest, AFailedWriteLeavesNothing) {
  // The parent folder does not exist, and the write must not create it.
  const auto written = write_state_file((folder / "missing" / "state.json").string(), "{}");
  EXPECT_FALSE(written.ok());
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(StateFileTest, NoFileIsNoStateAndNoError) {
  auto read = read_state_file(path.string());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(*read);
}

// Each is refused, and can be set aside.
TEST_F(StateFileTest, RefusesWhatIsNoUsableFile) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  // Captureless lambdas, so they convert to the plain function pointer in Case.
  const Case cases[] = {
      {"empty", [](const fs::path& p) { std::ofstream{p}; }},
      {"too large",
       [](const fs::path& p) { std::ofstream(p) << std::string(kMaxStateFileBytes + 1, ' '); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      // Opening it for reading must not wait for a writer.
      {"a pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(path);
    // The cases share one path, so each must be moved away before the next can be made.
    auto read = read_state_file(path.string());
    EXPECT_FALSE(read.ok());
    auto aside = set_state_file_aside(path.string());
    ASSERT_TRUE(aside.ok()) << aside.error();
    EXPECT_EQ(*aside, path.string() + ".corrupt");
    // symlink_status looks at the name itself, without following a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    std::error_code ignored;
    // Frees the ".corrupt" name for the next case; remove_all copes with the folder too.
    fs::remove_all(*aside, ignored);
  }
}

}  // namespace
}  // namespace lumaphore::dev_stack
