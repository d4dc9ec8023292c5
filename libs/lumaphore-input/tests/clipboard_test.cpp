/*
 * Drives SystemClipboard through a fake pasteboard, and MemoryClipboard by itself, to pin down
 * what take_change reports. The rule under test is a baseline: a text copied by somebody else
 * after the baseline is handed out once, while a successful set_text or a call of reset_baseline
 * moves the baseline past what is there. The order of copies, writes and looks therefore decides
 * the results.
 */
#include <gtest/gtest.h>

#include "lumaphore/input/clipboard.hpp"
#include "lumaphore/platform/pasteboard/fake.hpp"

namespace lumaphore::input {
namespace {

using platform::pasteboard::FakePasteboard;

TEST(SystemClipboard, ReportsOnlyChangesMadeSinceTheLastLook) {
  FakePasteboard pb;
  pb.user_copies_text("before");
  SystemClipboard clip(pb);
  EXPECT_EQ(clip.take_change(), std::nullopt);  // copied before the clipboard was made

  clip.set_text("from viewer");
  EXPECT_EQ(pb.read_text(), "from viewer");
  EXPECT_EQ(clip.take_change(), std::nullopt);  // our own write

  pb.user_copies_text("from host");
  EXPECT_EQ(clip.take_change(), "from host");
  EXPECT_EQ(clip.take_change(), std::nullopt);

  pb.user_copies_image();
  EXPECT_EQ(clip.take_change(), std::nullopt);  // no text, but the baseline moves on
  // The reset below discards this pending copy; without it the next look would return "again".
  pb.user_copies_text("again");
  clip.reset_baseline();
  EXPECT_EQ(clip.take_change(), std::nullopt);
}

TEST(SystemClipboard, AFailedWriteKeepsTheBaseline) {
  FakePasteboard pb;
  SystemClipboard clip(pb);
  pb.fail_writes(true, /*clears_first=*/true);
  clip.set_text("lost");
  // The failed attempt cleared the clipboard: that change is reported (without text).
  EXPECT_EQ(pb.change_count(), 8);
  EXPECT_EQ(clip.take_change(), std::nullopt);
  // This time the write fails without clearing first, so the pasteboard does not change, and the
  // user's next copy must still come through.
  pb.fail_writes(true, false);
  clip.set_text("lost again");
  pb.user_copies_text("later");
  EXPECT_EQ(clip.take_change(), "later");
  pb.fail_writes(false);
  clip.set_text("ok");
  EXPECT_EQ(pb.writes(), std::vector<std::string>{"ok"});
  EXPECT_EQ(clip.take_change(), std::nullopt);
}

TEST(SystemClipboard, OnLinuxNothingChanges) {
  SystemClipboard clip;
  clip.set_text("x");
  EXPECT_EQ(clip.take_change(), std::nullopt);
}

TEST(MemoryClipboard, Twin) {
  MemoryClipboard clip;
  EXPECT_EQ(clip.text(), std::nullopt);
  clip.copy_on_host("a");
  EXPECT_EQ(clip.take_change(), "a");
  EXPECT_EQ(clip.take_change(), std::nullopt);
  clip.set_text("b");
  EXPECT_EQ(clip.text(), "b");
  EXPECT_EQ(clip.take_change(), std::nullopt);
  // The reset drops the pending report but not the content, so text() still gives "c".
  clip.copy_on_host("c");
  clip.reset_baseline();
  EXPECT_EQ(clip.take_change(), std::nullopt);
  EXPECT_EQ(clip.text(), "c");
}

}  // namespace
}  // namespace lumaphore::input
