/*
 * Checks the process lookup against the test's own process and against ids that yield no path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lumaphore/platform/process/process.hpp"

namespace lumaphore::platform::process {
namespace {

TEST(LinuxProcessInfo, ReadsTheExecutableOfALiveProcess) {
  auto& info = system_process();
  EXPECT_EQ(info.self_pid(), getpid());
  auto path = info.executable_path(info.self_pid());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe").string());
  // Zero and negative ids are refused before /proc is touched; the large one below gets as far as
  // readlink, which fails.
  EXPECT_FALSE(info.executable_path(0));
  EXPECT_FALSE(info.executable_path(-5));
  EXPECT_FALSE(info.executable_path(0x7FFFFFF0));  // no such process
}

}  // namespace
}  // namespace lumaphore::platform::process
