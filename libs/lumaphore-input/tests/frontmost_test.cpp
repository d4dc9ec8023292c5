/*
 * Checks how the application in front is found and classified. The lookup goes from the window
 * list to a process id, from there to an executable path, and then to the identifier in the
 * Info.plist of the enclosing bundle; the last tests cover the reuse of lookups and the lists of
 * known identifiers. Bundles are real directories under a temporary root, while windows, process
 * paths and time come from the fakes in HostTest.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_fixture.hpp"

namespace lumaphore::input {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FrontmostTest : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directories.
    root_ = fs::temp_directory_path() / ("lumaphore-front-" + std::to_string(getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    fs::remove_all(root_);
    HostTest::TearDown();
  }
  // Can be called again for the same bundle: the stream truncates the old file, and being a
  // temporary it is closed, and so flushed, before the caller looks the bundle up. The executable
  // itself is not created, as the lookup gets by with its path.
  void write_info(const fs::path& bundle, const std::string& body) {
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist") << body;
  }
  // The id goes into the XML unescaped, so it must not contain characters such as & or <.
  static std::string info_with_id(const std::string& id) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + id +
           "</string></dict></plist>";
  }
  fs::path root_;
};

TEST_F(FrontmostTest, NestedBundleUsesTheInnermostInfoPlist) {
  const auto outer = root_ / "Outer.app";
  const auto inner = outer / "Contents/Helpers/Inner.app";
  write_info(outer, info_with_id("com.example.outer"));
  write_info(inner, info_with_id("com.utmapp.UTM"));
  EXPECT_EQ(bundle_id_for_executable((inner / "Contents/MacOS/inner").string()), "com.utmapp.UTM");
  EXPECT_EQ(bundle_id_for_executable((outer / "Contents/MacOS/outer").string()), "com.example.outer");
}

TEST_F(FrontmostTest, UnreadableBundles) {
  const auto app = root_ / "Odd.app";
  // The cases go from a root that is not a dictionary, through an identifier that is not a string
  // and a file that is no plist, to a missing bundle and a path outside any bundle. None of them
  // may yield an identifier.
  write_info(app, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  EXPECT_EQ(bundle_id_for_executable((app / "Contents/MacOS/odd").string()), std::nullopt);
  write_info(app, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                  "<integer>3</integer></dict></plist>");
  EXPECT_EQ(bundle_id_for_executable((app / "Contents/MacOS/odd").string()), std::nullopt);
  write_info(app, "garbage");
  EXPECT_EQ(bundle_id_for_executable((app / "Contents/MacOS/odd").string()), std::nullopt);
  EXPECT_EQ(bundle_id_for_executable((root_ / "Missing.app/Contents/MacOS/x").string()), std::nullopt);
  EXPECT_EQ(bundle_id_for_executable("/usr/bin/ls"), std::nullopt);
  EXPECT_EQ(bundle_id_for_executable("/a\xff.app/Contents/MacOS/x"), std::nullopt);  // not UTF-8
}

TEST_F(FrontmostTest, TheFirstLayerZeroWindowOfAnotherProcessIsInFront) {
  // Window entries below are {layer, owner pid}. Our own pid is 100, so {0, 100} is passed over,
  // and the two entries of pid 300 fail on their layer; {0, 200} is the first to satisfy both
  // conditions.
  write_info(root_ / "Vm.app", info_with_id("com.parallels.desktop.console"));
  process_.set_path(200, (root_ / "Vm.app/Contents/MacOS/vm").string());
  // Our own window in front, a menu-bar window, a window without an owner, then the VM.
  windows_.set_windows({{0, 100}, {25, 300}, {0, std::nullopt}, {std::nullopt, 300}, {0, 200}});
  EXPECT_EQ(frontmost_bundle_id(), "com.parallels.desktop.console");
  EXPECT_TRUE(keys_go_to_another_computer());
  EXPECT_TRUE(windows_guest_in_front());
}

TEST_F(FrontmostTest, OnlyOurOwnWindow) {
  windows_.set_windows({{0, 100}});
  EXPECT_EQ(frontmost_bundle_id(), std::nullopt);
  EXPECT_FALSE(keys_go_to_another_computer());
  EXPECT_FALSE(windows_guest_in_front());
}

TEST_F(FrontmostTest, LookupsAreReusedFor250msAndPathsOncePerProcess) {
  write_info(root_ / "A.app", info_with_id("com.teamviewer.TeamViewer"));
  process_.set_path(200, (root_ / "A.app/Contents/MacOS/a").string());
  windows_.set_windows({{0, 200}});
  EXPECT_EQ(frontmost_bundle_id(), "com.teamviewer.TeamViewer");
  clock_.advance(249ms);
  // The window list changes at 249 ms, but the answer from 0 ms is still in force. One millisecond
  // later it has expired, and the new list, which holds just our own window, gives nothing.
  windows_.set_windows({{0, 100}});
  EXPECT_EQ(frontmost_bundle_id(), "com.teamviewer.TeamViewer");  // reused
  EXPECT_EQ(windows_.window_queries(), 1);
  clock_.advance(1ms);
  EXPECT_EQ(frontmost_bundle_id(), std::nullopt);
  windows_.set_windows({{0, 200}});
  clock_.advance(250ms);
  EXPECT_EQ(frontmost_bundle_id(), "com.teamviewer.TeamViewer");
  EXPECT_EQ(process_.path_queries(), 1);  // the process map answered
  EXPECT_TRUE(keys_go_to_another_computer());
  EXPECT_FALSE(windows_guest_in_front());
}

TEST_F(FrontmostTest, ForwardingApplications) {
  // Forwarding and being a Windows guest are separate answers: UTM forwards keys but does not
  // count as a Windows guest. Identifiers are matched with their case, so com.vmware.fusion is
  // known and com.vmware.Fusion is not.
  struct Case {
    const char* id;
    bool forwards;
    bool windows;
  };
  for (const Case& c : {Case{"tv.parsec.www", true, true}, Case{"com.utmapp.UTM", true, false},
                        Case{"com.vmware.fusion", true, true}, Case{"com.philandro.anydesk", true, false},
                        Case{"com.microsoft.rdc.macos", true, true}, Case{"com.p5sys.jump.mac.viewer", true, false},
                        Case{"com.teamviewer.TeamViewer", true, false}, Case{"com.parallels.desktop.console", true, true},
                        Case{"org.virtualbox.app.VirtualBoxVM", true, true}, Case{"com.vmware.Fusion", false, false},
                        Case{"com.apple.Terminal", false, false}}) {
    EXPECT_EQ(is_key_forwarding_app(c.id), c.forwards) << c.id;
    EXPECT_EQ(is_windows_guest_app(c.id), c.windows) << c.id;
  }
}

}  // namespace
}  // namespace lumaphore::input
