/*
 * Drives the app-info plug-in through a messenger on a fake scheduler, with a fake opener
 * recording the URLs it is handed. The tests pin which addresses are refused before reaching the
 * opener, how the opener's own answer is passed back, and how the version text reads when parts
 * are missing.
 */
#include <gtest/gtest.h>

#include "app_info_plugin.hpp"
#include "support.hpp"

namespace lumaphore::shell {
namespace {

using testing::map;
using toolkit::Value;

struct AppInfo : ::testing::Test {
  testing::Channels channels;
  platform::url_opener::FakeUrlOpener opener;
  // Declared after the opener it is built with, because members are constructed in declaration
  // order.
  AppInfoPlugin plugin{opener, {"1.2.3", "45"}};

  void SetUp() override {
    toolkit::MethodChannel(channels.messenger, kAppInfoChannel)
        .set_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) {
          plugin.handle(call, result);
        });
  }
};

TEST_F(AppInfo, OpenUrlRefusesEverythingButHttpsWithAHost) {
  // Wrong argument shapes are covered as well as bad addresses. An upper-case scheme is refused
  // too, as are a space in the host and a second # in the fragment.
  const Value cases[] = {
      map({{"url", "http://example.com/"}}),
      map({{"url", "HTTPS://example.com/"}}),
      map({{"url", "Https://example.com/"}}),
      map({}),
      Value(),
      Value("https://example.com/"),  // not a map
      map({{"url", std::int32_t{42}}}),
      map({{"url", "https://"}}),
      map({{"url", "https:"}}),
      map({{"url", "https://exa mple.com/"}}),
      map({{"url", "file:///etc/passwd"}}),
      map({{"url", "example.com"}}),
      map({{"url", ""}}),
      map({{"url", "https://x/help#a#b"}}),
      map({{"url", "http://x/help#faq"}}),
  };
  for (const auto& arguments : cases) {
    auto answer = channels.call(kAppInfoChannel, "openUrl", arguments);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), (toolkit::MethodError{"bad_url", std::string("https URL required"), Value()}));
  }
  // One opener serves the whole loop, so this single check shows that no case reached it.
  EXPECT_TRUE(opener.opened().empty());
}

TEST_F(AppInfo, OpenUrlAnswersWhatTheOpenerSays) {
  auto opened = channels.call(kAppInfoChannel, "openUrl", map({{"url", "https://lumaphore.example/help?a=1"}}));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, Value(true));
  // A refusal by the opener is still a successful call, carrying false, unlike a bad address,
  // which is answered as an error.
  opener.set_answer(false);
  auto refused = channels.call(kAppInfoChannel, "openUrl", map({{"url", "https://lumaphore.example/"}}));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, Value(false));
  EXPECT_EQ(opener.opened(),
            (std::vector<std::string>{"https://lumaphore.example/help?a=1", "https://lumaphore.example/"}));
}

TEST_F(AppInfo, OpenUrlTakesWholeHttpsAddresses) {
  const std::string cases[] = {
      "https://x/help#faq",
      "https://lumaphore.example/help?a=1#faq",
      "https://lumaphore.example#top",
      "https://lumaphore.example:8443/licences/",
      "https://[::1]/",
  };
  for (const auto& url : cases) {
    auto answer = channels.call(kAppInfoChannel, "openUrl", map({{"url", url}}));
    ASSERT_TRUE(answer.ok()) << url;
    EXPECT_EQ(*answer, Value(true)) << url;
  }
  // The addresses must arrive unchanged and in call order, with port, query and fragment kept.
  EXPECT_EQ(opener.opened(), std::vector<std::string>(std::begin(cases), std::end(cases)));
}

TEST_F(AppInfo, AppVersionAndUnknownMethods) {
  auto version = channels.call(kAppInfoChannel, "appVersion");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, Value("1.2.3 (45)"));
  auto other = channels.call(kAppInfoChannel, "appBuild");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().is_not_implemented());
}

// An empty part reads the same as an absent one, and each part is replaced on its own: no version
// with build 7 gives "? (7)".
TEST(AppVersionText, MissingValuesReadQuestionMarks) {
  EXPECT_EQ(app_version_text({"1.2.3", ""}), "1.2.3 (?)");
  EXPECT_EQ(app_version_text({"1.2.3", std::nullopt}), "1.2.3 (?)");
  EXPECT_EQ(app_version_text({std::nullopt, "7"}), "? (7)");
  EXPECT_EQ(app_version_text({}), "? (?)");
}

}  // namespace
}  // namespace lumaphore::shell
