#include <gtest/gtest.h>

#include <thread>

#include "lumaphore/platform/keytap/fake.hpp"
#include "lumaphore/platform/keytap/x11_keys.hpp"

namespace lumaphore::platform::keytap {
namespace {

using namespace std::chrono_literals;

TEST(ModifierTracker, BuildsDeviceAndGeneralFlags) {
  struct Step {
    std::uint16_t key;
    bool pressed;
    bool changed;
    std::uint64_t flags;
  };
  const Step steps[] = {
      {kMacShift, true, true, kFlagShift | kDevLeftShift},
      {kMacRightShift, true, true, kFlagShift | kDevLeftShift | kDevRightShift},
      {kMacShift, false, true, kFlagShift | kDevRightShift},  // right Shift still holds the general flag
      {kMacShift, false, false, kFlagShift | kDevRightShift},
      {kMacRightShift, false, true, 0},
      {kMacControl, true, true, kFlagControl | kDevLeftControl},
      {kMacRightControl, true, true, kFlagControl | kDevLeftControl | kDevRightControl},
      {kMacControl, false, true, kFlagControl | kDevRightControl},
      {kMacRightControl, false, true, 0},
      {kMacCommand, true, true, kFlagCommand | kDevLeftCommand},
      {kMacRightCommand, true, true, kFlagCommand | kDevLeftCommand | kDevRightCommand},
      {kMacOption, true, true, kFlagCommand | kDevLeftCommand | kDevRightCommand | kFlagOption | kDevLeftOption},
      {kMacRightOption, true, true,
       kFlagCommand | kDevLeftCommand | kDevRightCommand | kFlagOption | kDevLeftOption | kDevRightOption},
      {kMacCommand, false, true, kFlagCommand | kDevRightCommand | kFlagOption | kDevLeftOption | kDevRightOption},
      {kMacRightCommand, false, true, kFlagOption | kDevLeftOption | kDevRightOption},
      {kMacOption, false, true, kFlagOption | kDevRightOption},
      {kMacRightOption, false, true, 0},
      // Caps Lock toggles on presses only.
      {kMacCapsLock, true, true, kFlagAlphaShift},
      {kMacCapsLock, false, false, kFlagAlphaShift},
      {kMacShift, true, true, kFlagAlphaShift | kFlagShift | kDevLeftShift},
      {kMacCapsLock, true, true, kFlagShift | kDevLeftShift},
      {0, true, false, kFlagShift | kDevLeftShift},  // not a modifier
  };
  ModifierTracker t;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "key " << s.key << (s.pressed ? " down" : " up"));
    EXPECT_EQ(t.update(s.key, s.pressed), s.changed);
    EXPECT_EQ(t.flags(), s.flags);
  }
  t.reset(true);
  EXPECT_EQ(t.flags(), kFlagAlphaShift);
}

TEST(X11Keys, ModifierKeysAndUnknownCodes) {
  EXPECT_EQ(x11_keycode_to_mac(37), kMacControl);         // left Control
  EXPECT_EQ(x11_keycode_to_mac(105), kMacRightControl);   // right Control
  EXPECT_EQ(x11_keycode_to_mac(64), kMacOption);          // left Alt
  EXPECT_EQ(x11_keycode_to_mac(108), kMacRightOption);    // right Alt
  EXPECT_EQ(x11_keycode_to_mac(133), kMacCommand);        // left Super
  EXPECT_EQ(x11_keycode_to_mac(134), kMacRightCommand);   // right Super
  EXPECT_EQ(x11_keycode_to_mac(66), kMacCapsLock);
  for (std::uint16_t k : {kMacRightCommand, kMacCommand, kMacShift, kMacCapsLock, kMacOption, kMacControl,
                          kMacRightShift, kMacRightOption, kMacRightControl, kMacFunction}) {
    EXPECT_TRUE(is_modifier_key(k)) << k;
  }
  EXPECT_FALSE(is_modifier_key(53));
  EXPECT_FALSE(is_modifier_key(64));
}

TEST(FakeBackend, DeliversOnTheTapThreadAndRecords) {
  FakeBackend backend;
  std::thread::id tap_thread;
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    auto tap = backend.create(mask_bit(kTypeKeyDown), [&](KeyEvent& e) {
      tap_thread = std::this_thread::get_id();
      if (e.key_code == 1) {
        e.type = kTypeNull;
        return Verdict::Swallow;
      }
      return Verdict::Pass;
    });
    ASSERT_TRUE(tap);
    ASSERT_TRUE(tap->attach());
    tap->enable();
    while (!stop.load()) tap->run_slice(250ms);
  });
  ASSERT_TRUE(backend.wait_running());
  backend.push({{kTypeKeyDown, 0, 0}, {kTypeKeyDown, 1, 0x20000}});
  ASSERT_TRUE(backend.wait_idle());
  auto records = backend.take_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (FakeRecord{{kTypeKeyDown, 0, 0}, Verdict::Pass, {kTypeKeyDown, 0, 0}}));
  EXPECT_EQ(records[1], (FakeRecord{{kTypeKeyDown, 1, 0x20000}, Verdict::Swallow, {kTypeNull, 1, 0x20000}}));
  EXPECT_EQ(backend.last_mask(), mask_bit(kTypeKeyDown));
  stop.store(true);
  backend.push(KeyEvent{kTypeKeyDown, 2, 0});  // ends the slice
  runner.join();
  EXPECT_NE(tap_thread, std::this_thread::get_id());
  EXPECT_EQ(backend.destroyed(), 1);
  EXPECT_FALSE(backend.running());
}

TEST(FakeBackend, RefusalAndAttachFailure) {
  FakeBackend backend;
  backend.refuse_create(true);
  EXPECT_EQ(backend.create(0, [](KeyEvent&) { return Verdict::Pass; }), nullptr);
  backend.refuse_create(false);
  backend.fail_attach(true);
  auto tap = backend.create(0, [](KeyEvent&) { return Verdict::Pass; });
  ASSERT_TRUE(tap);
  EXPECT_FALSE(tap->attach());
}

}  // namespace
}  // namespace lumaphore::platform::keytap
