// Keys, pointer and clipboard to the host: the application-wide key filter
// with real key events carrying native scan codes, the pointer capture with
// Qt's mouse and wheel events, and the clipboard sync's guard and retries.

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/qtestkeyboard.h>
#include <QtTest/qtestspontaneevent.h>

#include <memory>

#include "lumaphore/app/features/viewer/clipboard_sync.hpp"
#include "lumaphore/app/features/viewer/hid_usage.hpp"
#include "lumaphore/app/features/viewer/host_cursor.hpp"
#include "lumaphore/app/features/viewer/keyboard_forwarding.hpp"
#include "lumaphore/app/features/viewer/remote_mouse_capture.hpp"
#include "lumaphore/toolkit/overlay.hpp"
#include "viewer_test_support.hpp"

namespace lumaphore::app {
namespace {

using namespace std::chrono_literals;

// XKB keycodes (evdev + 8).
constexpr std::uint32_t kScanA = 38, kScanShiftL = 50, kScanMetaL = 133, kScanCaps = 66, kScanCtrlR = 105,
                        kScanCtrlL = 37, kScanAltL = 64, kScanSpace = 65, kScanQ = 24, kScanHangul = 130;

// One key event for key(). The scan code and the Qt key are given separately, so a row can leave
// the scan code at 0 and show what is decided from the Qt key alone.
struct Step {
  std::uint32_t scan;
  int qtKey;
  bool down;
  bool repeat = false;
};
// One sendKeyEvent call as the fake engine logged it. The mask is Shift 1, Ctrl 2, Alt 4 and Meta
// 8, with left and right sharing a bit. A modifier's own down already carries its bit and its own
// up no longer does.
struct Sent {
  std::uint32_t usage;
  bool down;
  std::uint32_t modifiers;
  bool operator==(const Sent&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Sent.
// The hex flag sticks to the stream, so the mask is printed in hex as well.
void PrintTo(const Sent& s, std::ostream* os) { *os << std::hex << s.usage << (s.down ? " down " : " up ") << s.modifiers; }

class KeyForwarding : public testing::ViewerTest {
 protected:
  void SetUp() override {
    // The base comes first because it prepares the fake engine. The keyboard handler is one object
    // for the whole process, so whatever an earlier test installed is dropped before this
    // fixture's lifecycle is handed over.
    ViewerTest::SetUp();
    resetDesktopKeyboardHandlerForTests();
    installDesktopKeyboardHandler(&lifecycle);
    viewer.resize(300, 200);
    // Lets show() make the widget visible to Qt without putting a window on the desktop.
    viewer.setAttribute(Qt::WA_DontShowOnScreen);
    viewer.show();
    desktopKeyboardHandler().setViewer(&viewer);
  }
  void TearDown() override {
    // The handler holds pointers to the lifecycle and the viewer, which are members of this
    // fixture. It is reset here, before they are destroyed.
    resetDesktopKeyboardHandlerForTests();
    ViewerTest::TearDown();
  }
  // Sends the key through the application, as the window system would.
  bool key(const Step& s) {
    // The event never carries modifiers, so the masks in sent() can only come from the handler's
    // own record of which keys are down.
    QKeyEvent event(s.down ? QEvent::KeyPress : QEvent::KeyRelease, s.qtKey, Qt::NoModifier, s.scan, 0, 0, QString(),
                    s.repeat);
    const int before = viewer.received;
    // sendEvent runs the application's event filters before the widget. A key the handler takes is
    // stopped there, and the probe's counter stays as it was.
    QCoreApplication::sendEvent(&viewer, &event);
    return viewer.received == before;  // consumed: the widget never saw it
  }
  // A fresh handler and engine for the next case of a table.
  void restart(QWidget* keysTo, bool session, bool nativeCapture) {
    // The old handler goes before the session is switched off, so it can't react to that change by
    // releasing keys or switching forwarding in the middle of the restart.
    resetDesktopKeyboardHandlerForTests();
    desktopSessionActive().set(false);
    nativeKeyboardCaptureActive().set(false);
    fake = std::make_shared<engine::FakeEngineApi>();
    // EngineLib is a singleton, so the previous fake has to be let go before a new one can be put
    // in.
    engine::EngineLib::instance().reset_for_tests();
    // ASSERT leaves only this function, which is why it returns void. The calling test goes on
    // after a failure here.
    ASSERT_TRUE(engine::EngineLib::instance().init_with_api(fake).ok());
    fake->handlers.isKeyboardCaptureActive = [nativeCapture] { return engine::EngineResult<bool>(nativeCapture); };
    installDesktopKeyboardHandler(&lifecycle);
    desktopKeyboardHandler().setViewer(keysTo);
    // The session is set last, once the engine's answer, the handler and the viewer are in place,
    // because the handler works out forwarding and native capture when this value changes.
    desktopSessionActive().set(session);
  }
  // Built anew from the fake's log on each call, in the order of sending. A vector taken earlier
  // doesn't grow with later keys.
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const auto& c : fake->calls.sendKeyEvent) out.push_back({c.usbHidUsage, c.down, c.modifiers});
    return out;
  }
  // Counts the key events that reach the widgets.
  struct KeyProbe : QWidget {
    int received = 0;
    // The base class is not called, since QWidget would ignore the event. Here it counts as
    // handled and goes no further.
    void keyPressEvent(QKeyEvent*) override { ++received; }
    void keyReleaseEvent(QKeyEvent*) override { ++received; }
  };
  // Has to outlive the handler installed with it. TearDown() sees to that by resetting the handler
  // first.
  toolkit::FakeLifecycle lifecycle;
  KeyProbe viewer;
};

TEST_F(KeyForwarding, TableOfKeysToWhatIsSent) {
  // A usage has the HID keyboard page, 7, in its upper 16 bits and the key's id in the lower 16.
  // The modifiers are the ids E0 to E7.
  constexpr std::uint32_t A = 0x00070004, ShiftL = 0x000700E1, MetaL = 0x000700E3, CtrlR = 0x000700E4;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool session;
    bool nativeCapture;
    std::vector<Sent> keys;
    // The number of input-method commands expected. These keys are turned into a "toggle" command
    // and don't show up among the sent keys.
    int toggles;
    // Looks at the last step only; what happened to the earlier steps shows in the keys that were
    // sent.
    bool lastConsumed;
  };
  // In the first row Meta down gives 8, Shift down adds 1 to make 9, and A goes out with 9 without
  // changing it. In the auto-repeat row five events leave two sends, because repeated downs and
  // the repeated up between them are dropped. A scan code of 0 stops a plain letter but not the
  // Hangul and Hanja keys, which are known by their Qt key.
  const std::vector<Case> cases = {
      {"command and shift held: mask 9",
       {{kScanMetaL, Qt::Key_Meta, true}, {kScanShiftL, Qt::Key_Shift, true}, {kScanA, Qt::Key_A, true}},
       true, false, {{MetaL, true, 8}, {ShiftL, true, 9}, {A, true, 9}}, 0, true},
      {"modifier up clears its bit",
       {{kScanCtrlR, Qt::Key_Control, true}, {kScanCtrlR, Qt::Key_Control, false}, {kScanA, Qt::Key_A, true}},
       true, false, {{CtrlR, true, 2}, {CtrlR, false, 0}, {A, true, 0}}, 0, true},
      {"caps lock down toggles, sends no key", {{kScanCaps, Qt::Key_CapsLock, true}}, true, false, {}, 1, true},
      {"caps lock up sends nothing, consumed",
       {{kScanCaps, Qt::Key_CapsLock, true}, {kScanCaps, Qt::Key_CapsLock, false}}, true, false, {}, 1, true},
      {"hangul key by its Qt key", {{0, Qt::Key_Hangul, true}, {0, Qt::Key_Hangul, false}}, true, false, {}, 1, true},
      {"hanja (cycle) key", {{0, Qt::Key_Hangul_Hanja, true}}, true, false, {}, 1, true},
      {"native capture active: left to the widgets", {{kScanA, Qt::Key_A, true}}, true, true, {}, 0, false},
      {"no session: left to the widgets", {{kScanA, Qt::Key_A, true}}, false, false, {}, 0, false},
      {"auto-repeat: first down and final up only",
       {{kScanA, Qt::Key_A, true}, {kScanA, Qt::Key_A, true, true}, {kScanA, Qt::Key_A, false, true},
        {kScanA, Qt::Key_A, true, true}, {kScanA, Qt::Key_A, false}},
       true, false, {{A, true, 0}, {A, false, 0}}, 0, true},
      {"no scan code: left to the widgets", {{0, Qt::Key_A, true}}, true, false, {}, 0, false},
      {"an up whose down stayed local: left to the widgets", {{kScanA, Qt::Key_A, false}}, true, false, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new handler and an empty log, so a key left down by one row, as Meta and
    // Shift are in the first, can't colour the masks of the next.
    restart(&viewer, c.session, c.nativeCapture);
    // The flag follows the engine only while a session runs; without one it stays false whatever
    // the engine would answer.
    EXPECT_EQ(nativeKeyboardCaptureActive().value(), c.session && c.nativeCapture);
    bool consumed = false;
    // Overwritten on every step, so the last one decides.
    for (const auto& s : c.steps) consumed = key(s);
    EXPECT_EQ(sent(), c.keys);
    EXPECT_EQ(static_cast<int>(fake->calls.sendImeCommand.size()), c.toggles);
    for (const auto& cmd : fake->calls.sendImeCommand) EXPECT_EQ(cmd.command, "toggle");
    EXPECT_EQ(consumed, c.lastConsumed);
  }
}

TEST_F(KeyForwarding, ForwardingSwitchFollowsSessionAndLifecycle) {
  // Set before the session starts, because the start is when the engine is asked whether its
  // capture is running.
  fake->handlers.isKeyboardCaptureActive = [] { return engine::EngineResult<bool>(true); };
  desktopSessionActive().set(true);
  ASSERT_FALSE(fake->calls.setKeyboardForwarding.empty());
  EXPECT_TRUE(fake->calls.setKeyboardForwarding.back().enabled);  // no state reported counts as resumed
  EXPECT_TRUE(nativeKeyboardCaptureActive().value());
  // The session is still on here. Losing the foreground is enough to switch forwarding off, and
  // coming back switches it on without a new session.
  lifecycle.set(toolkit::LifecycleState::inactive);
  EXPECT_FALSE(fake->calls.setKeyboardForwarding.back().enabled);
  lifecycle.set(toolkit::LifecycleState::resumed);
  EXPECT_TRUE(fake->calls.setKeyboardForwarding.back().enabled);
  // The lifecycle is still resumed, so this shows the session alone switching forwarding off and
  // clearing the capture flag with it.
  desktopSessionActive().set(false);
  EXPECT_FALSE(fake->calls.setKeyboardForwarding.back().enabled);
  EXPECT_FALSE(nativeKeyboardCaptureActive().value());
}

// The engine's capture ends for good mid-session (a grab that failed, its X
// connection lost) and tells no one. Before, a key that reaches the window
// is the capture's to hand on and is not sent again; after, the window
// sends the next key itself.
TEST_F(KeyForwarding, TheWindowSendsTheKeysOnceTheCaptureHasEnded) {
  constexpr std::uint32_t A = 0x00070004;
  // Captured by reference, so changing this variable changes the engine's next answer without any
  // signal to the handler.
  bool capture = true;
  fake->handlers.isKeyboardCaptureActive = [&capture] { return engine::EngineResult<bool>(capture); };
  desktopSessionActive().set(true);
  ASSERT_TRUE(nativeKeyboardCaptureActive().value());
  // False means that the widget received the key: while the capture runs, the handler neither
  // consumes nor sends it.
  EXPECT_FALSE(key({kScanA, Qt::Key_A, true}));
  EXPECT_FALSE(key({kScanA, Qt::Key_A, false}));
  EXPECT_TRUE(sent().empty());
  // Nothing is announced here and no time passes, so the next key goes out only if the engine is
  // asked again when that key arrives.
  capture = false;
  EXPECT_TRUE(key({kScanA, Qt::Key_A, true}));
  EXPECT_TRUE(key({kScanA, Qt::Key_A, false}));
  EXPECT_EQ(sent(), (std::vector<Sent>{{A, true, 0}, {A, false, 0}}));
  // The shared flag has been corrected along the way and doesn't keep the value from the session's
  // start.
  EXPECT_FALSE(nativeKeyboardCaptureActive().value());
}

// At the application's end its lifecycle goes before the last widgets are
// hidden: hiding the viewer then still switches forwarding off, from what the
// lifecycle last told, without asking the lifecycle that is gone.
TEST_F(KeyForwarding, TheLifecycleMayGoBeforeTheViewerIsHidden) {
  // Held by pointer so that it can be destroyed in the middle of the test, while the handler and
  // the viewer live on.
  auto lifecycleAtTheEnd = std::make_unique<toolkit::FakeLifecycle>();
  // SetUp() tied the handler to the fixture's own lifecycle. It has to be reset before it can be
  // installed with this one.
  resetDesktopKeyboardHandlerForTests();
  installDesktopKeyboardHandler(lifecycleAtTheEnd.get());
  desktopKeyboardHandler().setViewer(&viewer);
  desktopSessionActive().set(true);
  // Gives the handler a last known state to work from once the object is gone.
  lifecycleAtTheEnd->set(toolkit::LifecycleState::resumed);
  ASSERT_TRUE(fake->calls.setKeyboardForwarding.back().enabled);
  lifecycleAtTheEnd.reset();
  viewer.hide();
  EXPECT_FALSE(fake->calls.setKeyboardForwarding.back().enabled);
}

TEST_F(KeyForwarding, KeyWhileAnOverlayIsOpenIsNotSent) {
  desktopSessionActive().set(true);
  QWidget window;
  window.setAttribute(Qt::WA_DontShowOnScreen);
  // The window owns this widget, and the handler is told to treat it as the viewer. key() still
  // sends to the fixture's probe: the filter sits on the application, so the receiver of an event
  // need not be the viewer.
  auto* inside = new QWidget(&window);
  window.resize(300, 200);
  window.show();
  desktopKeyboardHandler().setViewer(inside);
  EXPECT_TRUE(key({kScanA, Qt::Key_A, true}));
  // Opened over the viewer while A is still down, so the handler has a key to let go of on the
  // host.
  auto dialog = toolkit::show_dialog<bool>(inside, new QWidget);
  // The key held for the host is released as the overlay opens; a new key stays local.
  EXPECT_EQ(sent(), (std::vector<Sent>{{0x00070004, true, 0}, {0x00070004, false, 0}}));
  EXPECT_FALSE(key({kScanShiftL, Qt::Key_Shift, true}));
  // The host already got its up for A when the overlay opened. The real release belongs to no key
  // held there, so it is left to the widgets and not sent a second time.
  EXPECT_FALSE(key({kScanA, Qt::Key_A, false}));
  EXPECT_EQ(sent().size(), 2u);
  // Closed while the window below it still exists.
  dialog.close();
}

TEST_F(KeyForwarding, HeldKeysReleasedOnceWhenTheWindowIsDeactivated) {
  desktopSessionActive().set(true);
  key({kScanShiftL, Qt::Key_Shift, true});
  key({kScanA, Qt::Key_A, true});
  QEvent deactivate(QEvent::ApplicationDeactivate);
  QCoreApplication::sendEvent(qApp, &deactivate);
  // The second event finds nothing held. Without that, the host would get each up twice.
  QCoreApplication::sendEvent(qApp, &deactivate);
  const auto all = sent();
  // Two downs and two ups. The order of the ups is left open here; the next test fixes it.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(std::count(all.begin(), all.end(), Sent{0x000700E1, false, 0}), 1);
  // Only the usage and the direction are compared for A, whatever mask its release carries.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Sent& s) { return s.usage == 0x00070004 && !s.down; }), 1);
}

TEST_F(KeyForwarding, HeldKeysReleasedOnceWhenTheViewersWindowIsDeactivated) {
  desktopSessionActive().set(true);
  key({kScanShiftL, Qt::Key_Shift, true});
  key({kScanA, Qt::Key_A, true});
  QEvent deactivate(QEvent::WindowDeactivate);
  QCoreApplication::sendEvent(&viewer, &deactivate);
  // Sent twice for the same reason as above: after the first one no key is held any more.
  QCoreApplication::sendEvent(&viewer, &deactivate);
  // Both ups carry mask 0, A's too, although Shift's up follows it. Neither release leaves a
  // modifier bit standing on the host.
  EXPECT_EQ(sent(), (std::vector<Sent>{{0x000700E1, true, 1}, {0x00070004, true, 1}, {0x00070004, false, 0},
                                       {0x000700E1, false, 0}}));
  // Another window going inactive leaves the viewer's keys alone.
  key({kScanA, Qt::Key_A, true});
  QWidget other;
  QCoreApplication::sendEvent(&other, &deactivate);
  // Four events from before plus the new down of A. A sixth would mean that the other window's
  // event had released it.
  EXPECT_EQ(sent().size(), 5u);
}

TEST_F(KeyForwarding, HeldKeysReleasedWhenTheSessionEnds) {
  desktopSessionActive().set(true);
  key({kScanA, Qt::Key_A, true});
  // The release has to get out even though the session value is already false when the handler
  // hears of it; otherwise A would stay down on the host.
  desktopSessionActive().set(false);
  EXPECT_EQ(sent(), (std::vector<Sent>{{0x00070004, true, 0}, {0x00070004, false, 0}}));
}

TEST(HidUsage, ScanCodesToUsages) {
  // The scan code is the evdev code plus 8, so 38 stands for evdev 30, the A key.
  EXPECT_EQ(hidUsageFromNativeScanCode(38), 0x00070004u);   // A
  EXPECT_EQ(hidUsageFromNativeScanCode(9), 0x00070029u);    // Escape
  EXPECT_EQ(hidUsageFromNativeScanCode(111), 0x00070052u);  // Up
  EXPECT_EQ(hidUsageFromNativeScanCode(130), 0x00070090u);  // Hangeul (Lang1)
  EXPECT_EQ(hidUsageFromNativeScanCode(134), 0x000700E7u);  // right Meta
  EXPECT_EQ(hidUsageFromNativeScanCode(0), std::nullopt);
  // Codes below 8 have no evdev counterpart: 7 minus 8 would fall below zero. Like 0 and numbers
  // far past the known keys, it gives no usage instead of a wrong one.
  EXPECT_EQ(hidUsageFromNativeScanCode(7), std::nullopt);
  EXPECT_EQ(hidUsageFromNativeScanCode(100000), std::nullopt);
  // Right Shift gives the same bit as left Shift, and a key that is no modifier gives 0, so its
  // bit can be merged into the mask without a special case.
  EXPECT_EQ(modifierBitOfUsage(0x000700E5), 1u);
  EXPECT_EQ(modifierBitOfUsage(0x000700E6), 4u);
  EXPECT_EQ(modifierBitOfUsage(0x00070004), 0u);
}

// ---- shortcuts ----

struct Press {
  std::uint32_t scan;
  int qtKey;
  bool down;
  // Unlike Step, this carries Qt's modifiers, because Qt matches shortcuts against the modifiers
  // in the event.
  Qt::KeyboardModifiers mods;
  bool repeat = false;
};

// The viewer's shortcut layer in an active window, with a local shortcut of
// the window beside it; keys are delivered as the window system delivers
// them, shortcut override first.
class ShortcutKeys : public KeyForwarding {
 protected:
  void SetUp() override {
    KeyForwarding::SetUp();
    window.resize(300, 200);
    window.setAttribute(Qt::WA_DontShowOnScreen);
    auto* column = new QVBoxLayout(&window);
    // Adding it to the layout makes the window its parent, so the window deletes it and the
    // fixture keeps a plain pointer.
    layer = new ImeShortcutLayer(new QWidget);
    column->addWidget(layer);
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &window);
    // A shortcut with this context fires only while its window is active, which is one reason for
    // activating the window below.
    quit->setContext(Qt::WindowShortcut);
    QObject::connect(quit, &QShortcut::activated, [this] { ++localShortcuts; });
    window.show();
    // A window that isn't on the screen gets no activation from the window system, and without an
    // active window there is no focus widget for deliver() to send to.
    QApplication::setActiveWindow(&window);
    // Replaces the probe that the base SetUp() named as the viewer.
    desktopKeyboardHandler().setViewer(layer);
  }
  void TearDown() override {
    // The shortcut delivery leaves Qt's idea of the held modifiers behind.
    QObject sink;
    // Sent with no modifiers to an object that is no widget: it matches no shortcut and only
    // clears what Qt remembers as held.
    qt_sendShortcutOverrideEvent(&sink, 0, Qt::Key_unknown, Qt::NoModifier);
    KeyForwarding::TearDown();
  }
  // Both events come from the window system (spontaneous), so Qt does not
  // offer the press to the shortcuts once more without its scan code.
  void deliver(const Press& p) {
    // Looked up for every event, since keys go to whatever has the focus at that moment.
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    if (p.down) {
      QKeyEvent override(QEvent::ShortcutOverride, p.qtKey, p.mods, p.scan, 0, 0, QString(), p.repeat);
      QSpontaneKeyEvent::setSpontaneous(&override);
      // Starts as not accepted, so that isAccepted() afterwards means someone claimed the key for
      // itself.
      override.ignore();
      qApp->notify(focus, &override);  // sendEvent would make it not spontaneous
      // A claimed key skips the shortcuts and arrives as a normal press below. An unclaimed one is
      // offered to Qt's shortcuts, and if one fires there is no press at all. Releases skip this
      // whole part.
      if (!override.isAccepted() && qt_sendShortcutOverrideEvent(focus, 0, p.qtKey, p.mods, QString(), p.repeat)) {
        return;  // a shortcut took it
      }
    }
    QKeyEvent event(p.down ? QEvent::KeyPress : QEvent::KeyRelease, p.qtKey, p.mods, p.scan, 0, 0, QString(),
                    p.repeat);
    QSpontaneKeyEvent::setSpontaneous(&event);
    qApp->notify(focus, &event);
  }
  QWidget window;
  // Owned by the window through its layout.
  ImeShortcutLayer* layer = nullptr;
  int localShortcuts = 0;
};

TEST_F(ShortcutKeys, TheLayerTakesTheFocusWhenFirstShown) {
  EXPECT_EQ(QApplication::focusWidget(), layer);
  // An enabled input method could take keys for composing text before they arrive as key events.
  EXPECT_FALSE(layer->testAttribute(Qt::WA_InputMethodEnabled));
}

TEST_F(ShortcutKeys, TableOfShortcutsWithAndWithoutForwarding) {
  const auto C = Qt::ControlModifier, S = Qt::ShiftModifier, A = Qt::AltModifier;
  // As the window system reports it, the release of a modifier still lists that modifier. The
  // masks sent to the host already leave it out: Shift's up has C and S here but goes out with 2,
  // which is Ctrl alone.
  const std::vector<Press> ctrlShiftSpace = {{kScanCtrlL, Qt::Key_Control, true, C},
                                             {kScanShiftL, Qt::Key_Shift, true, C | S},
                                             {kScanSpace, Qt::Key_Space, true, C | S},
                                             {kScanSpace, Qt::Key_Space, true, C | S, true},
                                             {kScanSpace, Qt::Key_Space, false, C | S},
                                             {kScanShiftL, Qt::Key_Shift, false, C | S},
                                             {kScanCtrlL, Qt::Key_Control, false, C}};
  constexpr std::uint32_t CtrlL = 0x000700E0, ShiftL = 0x000700E1, Space = 0x0007002C, Q = 0x00070014;
  struct Case {
    const char* name;
    bool session;
    bool nativeCapture;
    std::vector<Press> presses;
    int toggles;
    // How often the window's own Ctrl+Q is expected to fire.
    int local;
    std::vector<Sent> keys;
  };
  // While forwarding, the seven events of Ctrl+Shift+Space become six sends with masks 2, 3, 3, 3,
  // 2 and 0: the repeated Space is dropped. With native capture the same events send nothing, and
  // both the first Space and its repeat toggle, which gives 2.
  const std::vector<Case> cases = {
      {"capture delivers keys: Ctrl+Shift+Space toggles, its repeat too", true, true, ctrlShiftSpace, 2, 0, {}},
      {"forwarding: the keys go to the host, no local toggle",
       true,
       false,
       ctrlShiftSpace,
       0,
       0,
       {{CtrlL, true, 2}, {ShiftL, true, 3}, {Space, true, 3}, {Space, false, 3}, {ShiftL, false, 2}, {CtrlL, false, 0}}},
      {"Alt held as well: not the shortcut",
       true,
       true,
       {{kScanAltL, Qt::Key_Alt, true, A},
        {kScanCtrlL, Qt::Key_Control, true, A | C},
        {kScanShiftL, Qt::Key_Shift, true, A | C | S},
        {kScanSpace, Qt::Key_Space, true, A | C | S}},
       0,
       0,
       {}},
      {"Ctrl+Space without Shift: not the shortcut",
       true,
       true,
       {{kScanCtrlL, Qt::Key_Control, true, C}, {kScanSpace, Qt::Key_Space, true, C}},
       0,
       0,
       {}},
      {"forwarding: a local shortcut of the window does not fire",
       true,
       false,
       {{kScanCtrlL, Qt::Key_Control, true, C}, {kScanQ, Qt::Key_Q, true, C}, {kScanQ, Qt::Key_Q, false, C}},
       0,
       0,
       {{CtrlL, true, 2}, {Q, true, 2}, {Q, false, 2}}},
      {"no session: the local shortcut fires and nothing is sent",
       false,
       false,
       {{kScanCtrlL, Qt::Key_Control, true, C}, {kScanQ, Qt::Key_Q, true, C}},
       0,
       1,
       {}},
      {"forwarding: an input-method key is claimed before any shortcut",
       true,
       false,
       {{kScanHangul, Qt::Key_Hangul, true, {}}, {kScanHangul, Qt::Key_Hangul, false, {}}},
       1,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart(layer, c.session, c.nativeCapture);
    // restart() doesn't touch this counter, so it is cleared by hand for every row.
    localShortcuts = 0;
    for (const auto& p : c.presses) deliver(p);
    EXPECT_EQ(static_cast<int>(fake->calls.sendImeCommand.size()), c.toggles);
    for (const auto& cmd : fake->calls.sendImeCommand) EXPECT_EQ(cmd.command, "toggle");
    EXPECT_EQ(localShortcuts, c.local);
    EXPECT_EQ(sent(), c.keys);
  }
}

TEST(ExternalKeyboardLayer, ShowsItsChildUnchanged) {
  // This test has no fixture, and Qt needs an application object before the first widget is made.
  toolkit::testing::qt_application();
  auto* child = new QWidget;
  // Takes the child as its own, so the child goes away with this layer at the end of the test.
  MobileExternalKeyboardLayer layer(child);
  layer.resize(320, 200);
  layer.setAttribute(Qt::WA_DontShowOnScreen);
  layer.show();
  EXPECT_EQ(layer.child(), child);
  EXPECT_EQ(child->parentWidget(), &layer);
  EXPECT_TRUE(child->isVisible());
  EXPECT_EQ(child->geometry(), QRect(0, 0, 320, 200));
}

// ---- pointer ----

struct Mouse {
  std::string kind;
  // Fractions of the capture's width and height from 0 to 1, not pixels, so they don't depend on
  // the size of the host's screen.
  double x, y;
  std::string button;
  // Scroll steps, 0 for anything else. Positive sy scrolls down, the reverse of the sign in Qt's
  // wheel angle.
  std::int32_t sx, sy;
  // Compares the doubles exactly, so the tests use positions whose fractions come out the same as
  // the literals, such as 20 of 200 against 0.1.
  bool operator==(const Mouse&) const = default;
};
void PrintTo(const Mouse& m, std::ostream* os) {
  *os << m.kind << " " << m.x << "," << m.y << " " << m.button << " " << m.sx << "," << m.sy;
}

class PointerCapture : public testing::ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    // The capture forwards only during a session, so one is started before it is made.
    desktopSessionActive().set(true);
    capture = std::make_unique<RemoteMouseCapture>(
        true, new QWidget,
        [this](const std::string& k, double x, double y, const std::string& b, std::int32_t sx, std::int32_t sy) {
          sent.push_back({k, x, y, b, sx, sy});
        });
    // With 200 by 100 the fractions are easy to check: (50, 25) becomes 0.25, 0.25. The widget is
    // never shown, so it is never in an active window either, which the deactivation test relies
    // on.
    capture->resize(200, 100);
  }
  // The last argument is the state after the event, as Qt reports it: a press includes its own
  // button, a release doesn't.
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent e(type, at, capture->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(capture.get(), &e);
  }
  void wheel(QPoint pixel, QPoint angle, Qt::ScrollPhase phase = Qt::NoScrollPhase) {
    // The place is fixed at (50, 50), so each scroll is reported at 0.25, 0.5. Qt gives 120 angle
    // units for one notch of a common wheel.
    QWheelEvent e(QPointF(50, 50), QPointF(50, 50), pixel, angle, Qt::NoButton, Qt::NoModifier, phase, false);
    QCoreApplication::sendEvent(capture.get(), &e);
  }
  std::unique_ptr<RemoteMouseCapture> capture;
  std::vector<Mouse> sent;
};

TEST_F(PointerCapture, ButtonsMovesAndWheel) {
  mouse(QEvent::MouseButtonPress, {50, 25}, Qt::RightButton, Qt::RightButton);
  mouse(QEvent::MouseButtonRelease, {100, 50}, Qt::RightButton, Qt::NoButton);
  // Outside the area on both axes: 300 of 200 is held at 1 and -10 at 0. With no button involved,
  // the report names "left".
  mouse(QEvent::MouseMove, {300, -10}, Qt::NoButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, {0, 0}, Qt::MiddleButton, Qt::MiddleButton);
  mouse(QEvent::MouseButtonRelease, {0, 0}, Qt::MiddleButton, Qt::NoButton);
  wheel({}, {0, 120});   // one notch up
  wheel({}, {0, -120});  // one notch down
  wheel({}, {0, 30});    // a fine wheel: the sign rule gives one step
  wheel({}, {0, -300});  // 2.5 notches: -50 px, rounded away from zero
  // One notch counts as 20 px and 20 px make one step. An angle of 30 is 5 px, a quarter of a
  // step, which would round to nothing and is raised to one; 50 px is 2.5 steps and becomes 3.
  EXPECT_EQ(sent, (std::vector<Mouse>{{"button_down", 0.25, 0.25, "right", 0, 0},
                                      {"button_up", 0.5, 0.5, "right", 0, 0},
                                      {"move", 1, 0, "left", 0, 0},
                                      {"button_down", 0, 0, "middle", 0, 0},
                                      {"button_up", 0, 0, "middle", 0, 0},
                                      {"scroll", 0.25, 0.5, "left", 0, -1},
                                      {"scroll", 0.25, 0.5, "left", 0, 1},
                                      {"scroll", 0.25, 0.5, "left", 0, -1},
                                      {"scroll", 0.25, 0.5, "left", 0, 3}}));
}

TEST_F(PointerCapture, TouchpadCarriesTheRemainder) {
  // Leaves half a step behind on purpose, for the begin event that follows to throw away.
  wheel({0, 30}, {0, 30}, Qt::ScrollUpdate);
  wheel({}, {}, Qt::ScrollBegin);  // a new gesture starts from nothing
  sent.clear();
  wheel({0, 30}, {0, 30}, Qt::ScrollUpdate);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Mouse{"scroll", 0.25, 0.5, "left", 0, -1}));
  // 30 px are 1.5 steps at 20 px each. One whole step is sent, and the half is kept with its sign.
  EXPECT_DOUBLE_EQ(capture->trackpad().y, -0.5);
  wheel({0, 10}, {0, 10}, Qt::ScrollUpdate);
  ASSERT_EQ(sent.size(), 2u);
  // 10 px add another half to the kept one, and together they make exactly one step. Without the
  // remainder, slow scrolling would be lost.
  EXPECT_EQ(sent[1], (Mouse{"scroll", 0.25, 0.5, "left", 0, -1}));
  wheel({0, 5}, {0, 5}, Qt::ScrollUpdate);
  // 5 px are a quarter of a step with nothing left over from before, so no event goes out until
  // more comes in.
  EXPECT_EQ(sent.size(), 2u);
  wheel({}, {}, Qt::ScrollEnd);
  // The end of the gesture drops the waiting quarter, so it can't leak into the next one.
  EXPECT_DOUBLE_EQ(capture->trackpad().y, 0);
}

TEST_F(PointerCapture, SecondButtonIgnoredWhileOneIsHeldAndReleasedOnDeactivation) {
  mouse(QEvent::MouseButtonPress, {20, 10}, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonPress, {20, 10}, Qt::RightButton, Qt::LeftButton | Qt::RightButton);
  // The host never got a down for the right button, so its up is held back as well; only the left
  // press has been sent.
  mouse(QEvent::MouseButtonRelease, {20, 10}, Qt::RightButton, Qt::LeftButton);
  ASSERT_EQ(sent.size(), 1u);
  QEvent activation(QEvent::ActivationChange);
  QCoreApplication::sendEvent(capture.get(), &activation);  // the window is not active
  ASSERT_EQ(sent.size(), 2u);
  // Released at the last known position, under the name of the button that was held.
  EXPECT_EQ(sent[1], (Mouse{"button_up", 0.1, 0.1, "left", 0, 0}));
  mouse(QEvent::MouseButtonRelease, {20, 10}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(sent.size(), 3u);  // a release without a held button says "left"
}

TEST_F(PointerCapture, InactiveWithoutSessionSendsNothing) {
  desktopSessionActive().set(false);
  EXPECT_FALSE(capture->active());
  mouse(QEvent::MouseButtonPress, {20, 10}, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, {20, 10}, Qt::NoButton, Qt::NoButton);
  wheel({}, {0, 120});
  EXPECT_TRUE(sent.empty());
  // Without a session the normal arrow is shown; with one, the local cursor is hidden over the
  // capture. The session value alone switches it, with no mouse event needed.
  EXPECT_EQ(capture->cursor().shape(), Qt::ArrowCursor);
  desktopSessionActive().set(true);
  EXPECT_EQ(capture->cursor().shape(), Qt::BlankCursor);
}

TEST_F(PointerCapture, EngineSendRecordsTheLocalPointer) {
  engineSendMouse("move", 0.3, 0.6, "left", 0, 0);
  ASSERT_EQ(fake->calls.sendMouseEvent.size(), 1u);
  EXPECT_EQ(fake->calls.sendMouseEvent[0].kind, "move");
  EXPECT_EQ(fake->calls.sendMouseEvent[0].y, 0.6);
  EXPECT_EQ(hostCursor().localPointer().value(), QPointF(0.3, 0.6));
  // Leaving the area hands the pointer back to the host's reports.
  hostCursor().onFrame(engine::HostCursorFrame{engine::HostCursorShape{1, std::nullopt, 12, 19, 0, 0},
                                               engine::HostCursorPosition{0.9, 0.8, true}});
  engineSendMouse("move", 0.3, 0.6, "left", 0, 0);
  // The host's frame says 0.9, 0.8, but while the local pointer is in the area its own last place
  // wins, so the cursor doesn't lag behind the hand.
  EXPECT_EQ(hostCursor().position(), QPointF(0.3, 0.6));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(capture.get(), &leave);
  EXPECT_EQ(hostCursor().position(), QPointF(0.9, 0.8));
  // The host cursor is shared by the whole process, and a position left in it would reach the next
  // test.
  resetHostCursorForTests();
}

// ---- clipboard ----

class Clipboard : public testing::ViewerTest {
 protected:
  // The callbacks hold a pointer to the fixture, so the sync must not outlive the test. They read
  // the fields at the time of the call, which lets a test change them between pushes.
  ClipboardSync make() {
    return ClipboardSync({.readLocal = [this] { return local; },
                          .writeLocal = [this](const std::string& t) { local = t; },
                          .sendToHost =
                              [this](const std::string& t) {
                                // Recorded before the outcome is chosen, so toHost counts failed
                                // attempts too.
                                toHost.push_back(t);
                                using R = Result<void, std::string>;
                                // The future is ready at once, so the tests can read a push's
                                // result without running the scheduler.
                                return toolkit::Future<R>::ready(failing ? R(Err(std::string("not connected"))) : R());
                              },
                          .isEnabled = [this] { return enabled; }});
  }
  std::optional<std::string> local;
  std::vector<std::string> toHost;
  bool enabled = true;
  bool failing = false;
};

TEST_F(Clipboard, EchoGuardAndSwitch) {
  auto sync = make();
  sync.onHostClipboard("abc");
  EXPECT_EQ(local, "abc");
  auto r = sync.pushLocal().future();
  ASSERT_TRUE(r.is_ready());
  // The clipboard holds just what the host sent, so it is not sent back. The outer value is
  // success or error, the inner one tells whether anything was sent.
  EXPECT_FALSE(r.value().value());
  local = "mine";
  EXPECT_TRUE(sync.pushLocal().future().value().value());
  EXPECT_FALSE(sync.pushLocal().future().value().value());  // the same text is not sent twice
  EXPECT_EQ(toHost, (std::vector<std::string>{"mine"}));
  enabled = false;
  // With the switch off, a text from the host is not written to the local clipboard.
  sync.onHostClipboard("dropped");
  EXPECT_EQ(local, "mine");
  local = "new";
  EXPECT_FALSE(sync.pushLocalIfEnabled().future().value().value());
  EXPECT_TRUE(sync.pushLocal().future().value().value());  // the toolbar's send ignores the switch
  failing = true;
  local = "newer";
  auto failed = sync.pushLocal().future();
  EXPECT_FALSE(failed.value().ok());
  // A failed push doesn't count as the last text. If it did, "newer" would look already sent and
  // could never be tried again.
  EXPECT_EQ(sync.lastText(), "new");
}

TEST_F(Clipboard, SessionStartRetriesFifteenTimesAndStopsWithTheSession) {
  auto sync = make();
  failing = true;
  local = "text";
  desktopSessionActive().set(true);
  (void)sync.pushQuietly(&scheduler, 15);
  // The first attempt is made at once, before any time passes.
  EXPECT_EQ(toHost.size(), 1u);
  scheduler.advance(3s);
  // One retry a second: the first attempt and three more.
  EXPECT_EQ(toHost.size(), 4u);
  EXPECT_EQ(console.back(), "clipboard push skipped: not connected");
  desktopSessionActive().set(false);
  scheduler.advance(20s);
  // The retries stop with the session, although only 4 of the 15 have been used.
  EXPECT_EQ(toHost.size(), 4u);
  desktopSessionActive().set(true);
  (void)sync.pushQuietly(&scheduler, 15);
  scheduler.advance(60s);
  // 15 new attempts on top of the 4, with the immediate one counted among them. The 60 s go far
  // past the last, so no sixteenth comes.
  EXPECT_EQ(toHost.size(), 19u);
}

TEST_F(Clipboard, InstalledSyncPushesAtSessionStartAndOnResume) {
  // The installed sync is one for the whole process, so one from an earlier test is removed first.
  resetClipboardSyncForTests();
  toolkit::FakeLifecycle lifecycle;
  installClipboardSync(&scheduler, &lifecycle);
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& c : fake->calls.sendClipboard) out.push_back(c.text);
    return out;
  };
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("resume one"));
  lifecycle.set(toolkit::LifecycleState::resumed);  // no session: nothing
  // The push may still be queued, so the microtasks run before the log is read; otherwise an empty
  // log would prove nothing.
  scheduler.run_microtasks();
  EXPECT_TRUE(texts().empty());
  desktopSessionActive().set(true);
  scheduler.run_microtasks();
  EXPECT_EQ(texts(), (std::vector<std::string>{"resume one"}));
  clipboard->setText(QStringLiteral("resume two"));
  // The trip through inactive makes the next resumed a real change of state.
  lifecycle.set(toolkit::LifecycleState::inactive);
  lifecycle.set(toolkit::LifecycleState::resumed);
  scheduler.run_microtasks();
  EXPECT_EQ(texts(), (std::vector<std::string>{"resume one", "resume two"}));
  lifecycle.set(toolkit::LifecycleState::inactive);
  lifecycle.set(toolkit::LifecycleState::resumed);  // nothing new
  scheduler.run_microtasks();
  EXPECT_EQ(texts().size(), 2u);
  // A failing push on resume is tried once; at session start up to 15 times.
  fake->handlers.sendClipboard = [](const engine::SendClipboardArgs&) {
    return engine::FakeEngineApi::fails<void>(engine::EngineError::engine_text("not connected"));
  };
  clipboard->setText(QStringLiteral("resume three"));
  lifecycle.set(toolkit::LifecycleState::inactive);
  lifecycle.set(toolkit::LifecycleState::resumed);
  scheduler.advance(5s);
  // 5 s would hold several one-second retries, so a single new entry shows that a resume doesn't
  // retry.
  EXPECT_EQ(texts().size(), 3u);
  EXPECT_EQ(console.back(), "clipboard push skipped: not connected");
  desktopSessionActive().set(false);
  desktopSessionActive().set(true);
  scheduler.advance(30s);
  // The failed text was never marked as sent, so the new session takes it up again. 30 s leave
  // room for more than 15 attempts, yet no more are made.
  EXPECT_EQ(texts().size(), 3u + 15u);
  // With the switch off the session start sends nothing.
  desktopSessionActive().set(false);
  clipboardSyncEnabled().set(false);
  // The engine accepts texts again, so the missing push below can only be due to the switch.
  fake->handlers.sendClipboard = {};
  desktopSessionActive().set(true);
  scheduler.advance(30s);
  EXPECT_EQ(texts().size(), 18u);
  // The sync was given the lifecycle, a local variable, so it is taken down before that goes out
  // of scope.
  resetClipboardSyncForTests();
}

TEST_F(Clipboard, InstalledSyncPushesAtSessionStartAndTakesHostTexts) {
  resetClipboardSyncForTests();
  // Works without a lifecycle too.
  installClipboardSync(&scheduler, nullptr);
  fake->streams.hostClipboardStream.add(std::string("from host"));
  // The host's text arrives as soon as the stream gets it and becomes the last text, which keeps
  // it from being echoed back.
  EXPECT_EQ(clipboardSync().lastText(), "from host");
  resetClipboardSyncForTests();
}

}  // namespace
}  // namespace lumaphore::app
