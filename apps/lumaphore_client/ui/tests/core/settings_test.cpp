// Settings files, notifiers, the stream-preference sync and the providers,
// with a temporary settings folder (or none) and the fake engine API.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lumaphore/app/core/app_settings_file.hpp"
#include "lumaphore/app/core/console.hpp"
#include "lumaphore/app/core/coordinator_config.hpp"
#include "lumaphore/app/core/host_addrs.hpp"
#include "lumaphore/app/core/notifiers.hpp"
#include "lumaphore/app/core/providers/auth_providers.hpp"
#include "lumaphore/app/core/providers/ime_providers.hpp"
#include "lumaphore/app/core/providers/session_providers.hpp"
#include "lumaphore/app/core/providers/video_providers.hpp"
#include "lumaphore/app/core/stream_preferences.hpp"
#include "lumaphore/app/engine/engine_lib.hpp"
#include "lumaphore/app/engine/fake_engine_api.hpp"

namespace lumaphore::app {
namespace {

namespace fs = std::filesystem;
using engine::FakeEngineApi;

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lumaphore-settings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", root_.c_str(), 1);
    folder_ = root_ / ".config" / "Lumaphore";
    resetGlobalNotifiersForTests();
    engine::EngineLib::instance().reset_for_tests();
    fake_ = std::make_shared<FakeEngineApi>();
    ASSERT_TRUE(engine::EngineLib::instance().init_with_api(fake_).ok());
    previous_sink_ = set_console_sink([this](const std::string& line) { console_.push_back(line); });
  }
  void TearDown() override {
    set_console_sink(previous_sink_);
    resetGlobalNotifiersForTests();
    engine::EngineLib::instance().reset_for_tests();
    fs::remove_all(root_);
  }
  void write(const char* name, const std::string& content) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / name, std::ios::binary) << content;
  }
  std::optional<std::string> read(const char* name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : fake_->calls.sendStreamPreferences) out.emplace_back(c.videoMode, c.audioMode);
    return out;
  }

  fs::path root_, folder_;
  std::shared_ptr<FakeEngineApi> fake_;
  std::vector<std::string> console_;
  std::function<void(const std::string&)> previous_sink_;
};

TEST_F(Settings, FolderFollowsXdgConfigHomeThenHome) {
  EXPECT_EQ(appSettingsFile("x"), folder_ / "x");
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(appSettingsFile("x"), root_ / "xdg" / "Lumaphore" / "x");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(appSettingsFile("x"), folder_ / "x");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(appSettingsFile("x"), std::nullopt);
  ::setenv("HOME", root_.c_str(), 1);
}

TEST_F(Settings, VideoQualityIsReadTrimmedByEitherName) {
  const std::pair<std::optional<std::string>, VideoQualityMode> cases[] = {
      {"  high_quality\n", VideoQualityMode::highQuality},
      {"highQuality", VideoQualityMode::highQuality},
      {"data_saver", VideoQualityMode::dataSaver},
      {"autoSpeed", VideoQualityMode::autoSpeed},
      {"fast", VideoQualityMode::autoQuality},
      {"", VideoQualityMode::autoQuality},
      {std::nullopt, VideoQualityMode::autoQuality},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content.value_or("(absent)"));
    resetGlobalNotifiersForTests();
    fs::remove_all(folder_);
    if (content) write(kVideoQualityWifiFile, *content);
    EXPECT_EQ(wifiVideoQualityMode().value(), expected);
    EXPECT_EQ(read(kVideoQualityWifiFile), content) << "reading never rewrites the file";
  }
}

TEST_F(Settings, AudioQualityIsReadExactlyWithoutTrimming) {
  const std::pair<std::string, AudioQualityMode> cases[] = {
      {"lossless", AudioQualityMode::lossless},
      {"lossless\n", AudioQualityMode::automatic},
      {"dataSaver", AudioQualityMode::dataSaver},
      {"data_saver", AudioQualityMode::automatic},
      {"auto", AudioQualityMode::automatic},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    resetGlobalNotifiersForTests();
    write(kAudioQualityModeFile, content);
    EXPECT_EQ(audioQualityMode().value(), expected);
  }
}

TEST_F(Settings, MenuButtonPositionParsesClampsAndRoundTrips) {
  const std::pair<std::string, MenuButtonPosition> reads[] = {
      {"0.25,0.75", {0.25, 0.75}},
      {"2.5,-1", {1.0, 0.0}},
      {" 0.3 , 0.4 ", {0.3, 0.4}},
      {"0.5", {1.0, 0.0}},
      {"a,b", {1.0, 0.0}},
      {"0.1,0.2,0.3", {1.0, 0.0}},
      {"0.5,", {1.0, 0.0}},
      {"nan,0.5", {1.0, 0.0}},
  };
  for (const auto& [content, expected] : reads) {
    SCOPED_TRACE(content);
    EXPECT_EQ(parseMenuButtonPosition(content), expected);
  }
  const std::pair<MenuButtonPosition, std::string> writes[] = {
      {{1.0, 0.0}, "1.0,0.0"},
      {{0.1, 0.30000000000000004}, "0.1,0.30000000000000004"},
      {{0.00001, 0.5}, "0.00001,0.5"},
      {{1.0 / 3.0, 0.7}, "0.3333333333333333,0.7"},
  };
  for (const auto& [position, text] : writes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(formatMenuButtonPosition(position), text);
    EXPECT_EQ(parseMenuButtonPosition(text), position) << "reads back the same numbers";
  }
  EXPECT_EQ(readMenuButtonPosition(), (MenuButtonPosition{1.0, 0.0}));
  writeMenuButtonPosition({0.2, 0.9});
  EXPECT_EQ(read(kViewerMenuButtonFile), "0.2,0.9");
  EXPECT_EQ(readMenuButtonPosition(), (MenuButtonPosition{0.2, 0.9}));
}

TEST_F(Settings, CoordinatorUrlAndMediaAddress) {
  const std::pair<std::string, std::string> urls[] = {
      {"https://c.example//", "https://c.example/"},
      {"  https://c.example/ \n", "https://c.example"},
      {"https://c.example", "https://c.example"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(normaliseCoordinatorUrl(in), out) << in;
  EXPECT_EQ(coordinatorUrl(), normaliseCoordinatorUrl(coordinatorUrl()));
  EXPECT_EQ(mediaAddrFromControl("10.0.0.5:9847"), "10.0.0.5:9848");
  EXPECT_EQ(mediaAddrFromControl("host"), "host:9848");
  EXPECT_EQ(mediaAddrFromControl("a:b:c"), "a:9848");
}

TEST_F(Settings, MarkersForClipboardSyncAndStatistics) {
  EXPECT_TRUE(clipboardSyncEnabled().value());
  clipboardSyncEnabled().set(false);
  EXPECT_TRUE(fs::exists(folder_ / kClipboardSyncOffFile));
  resetGlobalNotifiersForTests();
  EXPECT_FALSE(clipboardSyncEnabled().value()) << "read from the marker";
  clipboardSyncEnabled().set(true);
  EXPECT_FALSE(fs::exists(folder_ / kClipboardSyncOffFile));

  EXPECT_FALSE(readConnectionStatsOn());
  writeConnectionStatsOn(true);
  EXPECT_TRUE(readConnectionStatsOn());
  writeConnectionStatsOn(false);
  EXPECT_FALSE(readConnectionStatsOn());

  // A folder that cannot be made: logged, the value stays.
  fs::remove_all(root_ / ".config");
  std::ofstream(root_ / ".config") << "a file where the folder should be";
  writeConnectionStatsOn(true);
  clipboardSyncEnabled().set(false);
  writeMenuButtonPosition({0.5, 0.5});
  ASSERT_EQ(console_.size(), 3u);
  EXPECT_EQ(console_[0].rfind("stats toggle not saved: ", 0), 0u);
  EXPECT_EQ(console_[1].rfind("clipboard setting not saved: ", 0), 0u);
  EXPECT_EQ(console_[2].rfind("menu button position not saved: ", 0), 0u);
  EXPECT_FALSE(clipboardSyncEnabled().value());
}

TEST_F(Settings, AudioChoicePersistsOnlyOnceTheFolderExists) {
  audioQualityMode().set(AudioQualityMode::lossless);
  EXPECT_FALSE(fs::exists(folder_)) << "the audio write makes no folder";
  EXPECT_EQ(audioQualityMode().value(), AudioQualityMode::lossless) << "the choice lasts for the run";
  wifiVideoQualityMode().set(VideoQualityMode::dataSaver);
  EXPECT_EQ(read(kVideoQualityWifiFile), "data_saver");
  audioQualityMode().set(AudioQualityMode::dataSaver);
  EXPECT_EQ(read(kAudioQualityModeFile), "dataSaver");
  resetGlobalNotifiersForTests();
  EXPECT_EQ(audioQualityMode().value(), AudioQualityMode::dataSaver);
  EXPECT_EQ(wifiVideoQualityMode().value(), VideoQualityMode::dataSaver);
}

TEST_F(Settings, SyncPushesOnceAtInstallAndOnEveryChange) {
  installStreamPreferencesSync();
  installStreamPreferencesSync();
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{{"auto_quality", "auto"}}));
  wifiVideoQualityMode().set(VideoQualityMode::highQuality);
  audioQualityMode().set(AudioQualityMode::dataSaver);
  audioQualityMode().set(AudioQualityMode::dataSaver);  // no change, no push
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{
                        {"auto_quality", "auto"}, {"high_quality", "auto"}, {"high_quality", "data_saver"}}));
  // A failed push is logged and ignored.
  fake_->handlers.sendStreamPreferences = [](const engine::SendStreamPreferencesArgs&) {
    return FakeEngineApi::fails<void>(engine::EngineError::engine_text("no session"));
  };
  auto done = pushStreamPreferences();
  EXPECT_TRUE(done.is_ready());
  EXPECT_EQ(console_, std::vector<std::string>{"stream preferences sync skipped: no session"});
}

TEST_F(Settings, WithoutAFolderSettingsStillReachTheEngineButNothingIsWritten) {
  ::unsetenv("HOME");
  installStreamPreferencesSync();
  wifiVideoQualityMode().set(VideoQualityMode::dataSaver);
  clipboardSyncEnabled().set(false);
  writeMenuButtonPosition({0.5, 0.5});
  writeConnectionStatsOn(true);
  EXPECT_EQ(sent().back(), (std::pair<std::string, std::string>{"data_saver", "auto"}));
  EXPECT_FALSE(fs::exists(root_ / ".config"));
  EXPECT_TRUE(console_.empty());
  EXPECT_FALSE(readConnectionStatsOn());
  EXPECT_EQ(readMenuButtonPosition(), (MenuButtonPosition{1.0, 0.0}));
}

TEST_F(Settings, ProvidersAskTheEngineWithTheCoordinatorUrl) {
  toolkit::ProviderContainer c;
  fake_->handlers.isLoggedIn = [](const engine::IsLoggedInArgs&) { return engine::EngineResult<bool>(true); };
  fake_->handlers.storedEmail = [](const engine::StoredEmailArgs&) {
    return engine::EngineResult<std::optional<std::string>>(std::string("me@example.com"));
  };
  EXPECT_EQ(c.get(authLoggedInProvider).state().data, true);
  EXPECT_EQ(c.get(authEmailProvider).state().data, std::optional<std::string>("me@example.com"));
  ASSERT_EQ(fake_->calls.isLoggedIn.size(), 1u);
  EXPECT_EQ(fake_->calls.isLoggedIn[0].coordinatorUrl, coordinatorUrl());
  fake_->handlers.isLoggedIn = [](const engine::IsLoggedInArgs&) { return engine::EngineResult<bool>(false); };
  c.get(authLoggedInProvider).invalidate();
  EXPECT_EQ(c.get(authLoggedInProvider).state().data, false);

  EXPECT_EQ(c.get(coordinatorUrlProvider).value(), coordinatorUrl());
  EXPECT_EQ(c.get(hostAddrProvider).value(), kDefaultHostControlAddr);
  EXPECT_EQ(c.get(sessionConnectProvider).value(), std::nullopt);
  EXPECT_FALSE(c.get(sessionConnectedProvider).value());
  EXPECT_EQ(c.get(videoStreamStatusProvider).value(), VideoStreamStatus::connecting);
  EXPECT_EQ(c.get(videoRetryProvider).value(), nullptr);

  EXPECT_EQ(c.get(imeActiveLayoutProvider).value(), "english");
  fake_->streams.imeStateStream.add("korean");
  EXPECT_EQ(c.get(imeActiveLayoutProvider).value(), "korean");
  EXPECT_EQ(fake_->calls.imeStateStream.size(), 1u);
}

}  // namespace
}  // namespace lumaphore::app
