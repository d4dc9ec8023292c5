#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "lumaphore/input/korean.hpp"

namespace lumaphore::input {
namespace {

using testing::down;
using Strings = std::vector<std::string>;
namespace ev = platform::events;

class KoreanTest : public testing::HostTest {
 protected:
  // Presses keys through the composer and answers what was posted, with
  // Backspaces shown as "⌫".
  Strings press(std::initializer_list<protocol::ScanCodeEvent> keys) {
    for (const auto& k : keys) EXPECT_TRUE(inject_korean_press(k).ok());
    return typed();
  }
  Strings typed() {
    Strings out;
    for (const auto& p : events_.take_posted()) {
      const std::string d = describe(p);
      if (d == "down 51 0x0") out.push_back("⌫");
      else if (d.rfind("text ", 0) == 0) out.push_back(d.substr(5));
    }
    return out;
  }
};

constexpr std::uint16_t R = 0x13, K = 0x25, S = 0x1F, Q = 0x10, A = 0x1E, One = 0x02, Space = 0x39, Bksp = 0x0E;

TEST_F(KoreanTest, ComposesAndRetypesOnlyWhatChanged) {
  struct Step {
    protocol::ScanCodeEvent key;
    Strings typed;
  };
  const Step steps[] = {
      {down(R), {"ㄱ"}},
      {down(K), {"⌫", "가"}},
      {down(S), {"⌫", "간"}},
      {down(K), {"⌫", "가", "나"}},       // the tail moves on to the next syllable
      {down(Bksp), {"⌫", "⌫", "간"}},     // backspace reaches back across the syllable boundary
      {down(Bksp), {"⌫", "가"}},
      {down(Bksp), {"⌫", "ㄱ"}},
      {down(Bksp), {"⌫"}},
      {down(Bksp), {}},                    // everything empty: nothing posted
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key.scan);
    EXPECT_EQ(press({s.key}), s.typed);
  }
  EXPECT_FALSE(has_active_korean_buffer());
}

TEST_F(KoreanTest, NonJamoKeysMakeTheSyllableFinal) {
  EXPECT_EQ(press({down(R), down(K)}), (Strings{"ㄱ", "⌫", "가"}));
  EXPECT_EQ(press({down(One)}), Strings{"1"});
  EXPECT_FALSE(has_active_korean_buffer());
  EXPECT_EQ(press({down(Space)}), Strings{" "});
  // Backspace with an empty buffer takes the last committed character.
  EXPECT_EQ(press({down(Bksp)}), Strings{"⌫"});
  EXPECT_EQ(composer()->committed, U"가1");
}

TEST_F(KoreanTest, BackspaceWithEmptyBufferRemovesACommittedSyllable) {
  press({down(R), down(K), down(S), down(K)});
  ASSERT_TRUE(flush_korean_composer().ok());
  EXPECT_EQ(typed(), Strings{});  // flushing changes nothing on screen
  EXPECT_EQ(press({down(Bksp)}), Strings{"⌫"});
  EXPECT_EQ(composer()->committed, U"가");
}

TEST_F(KoreanTest, ShiftedKeys) {
  EXPECT_EQ(press({down(Q, 1)}), Strings{"ㅃ"});
  EXPECT_EQ(press({down(K)}), (Strings{"⌫", "빠"}));
  // Shift+a is not a jamo key: the syllable is made final and a Latin A typed.
  EXPECT_EQ(press({down(A, 1)}), Strings{"A"});
  // Control and the like do not change the character.
  EXPECT_EQ(press({down(R, 2)}), Strings{"ㄱ"});
}

TEST_F(KoreanTest, RefusedKeysChangeNothing) {
  press({down(R)});
  for (std::uint16_t scan : {0x1C, 0x01, 0x0C, 0x0D, 0x0F, 0x1A, 0x1D, 0x27, 0x2B, 0x33, 0x38, 0x3A}) {
    auto r = inject_korean_press(down(scan));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), InjectError::no_mapping(scan));
  }
  EXPECT_EQ(inject_korean_press(down(0x1C)).error().message(), "no macOS key mapping for Windows scan code 0x1C");
  EXPECT_EQ(typed(), Strings{});
  EXPECT_EQ(press({down(K)}), (Strings{"⌫", "가"}));
}

TEST_F(KoreanTest, ResetForgetsWhatWasTyped) {
  press({down(R), down(K)});
  reset_korean_composer();
  EXPECT_EQ(press({down(R)}), Strings{"ㄱ"});
}

TEST_F(KoreanTest, FailedTypingKeepsTheLastSuccessfulRendering) {
  press({down(R)});
  events_.fail_creation_when([](const ev::Event& e) { return e.key_code == 0 && e.type == 10; });
  auto r = inject_korean_press(down(K));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inject CGEventPost failed: unicode down failed");
  EXPECT_EQ(composer()->rendered, U"ㄱ");
  events_.fail_creation_when(nullptr);
  typed();
  // The next change starts from what was last typed: ㄱ on screen, 간 wanted.
  EXPECT_EQ(press({down(S)}), (Strings{"⌫", "간"}));
}

TEST_F(KoreanTest, StateStaysBoundedOverALongSession) {
  // Thousands of syllables without a break: every change still retypes only its tail.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(inject_korean_press(down(R)).ok());
    ASSERT_TRUE(inject_korean_press(down(K)).ok());
  }
  {
    auto c = composer();  // one guard: the lock is not recursive
    EXPECT_LE(c->buffer.size(), kMaxJamoKeys);
    EXPECT_LE(c->rendered.size(), 2 * kComposerTextKeep);
    EXPECT_EQ(c->rendered, c->committed + c->buffer.render());
  }
  events_.take_posted();
  EXPECT_EQ(press({down(S)}), (Strings{"⌫", "간"}));
  EXPECT_EQ(press({down(One)}), Strings{"1"});
}

TEST(JamoBuffer, KeysAndRendering) {
  for (char c : std::string("abcdefghijklmnopqrstuvwxyzEOPQRTW")) EXPECT_TRUE(JamoBuffer::is_jamo_key(c)) << c;
  for (char c : std::string("ABCDFGHIJKLMNSUVXYZ1 ;")) EXPECT_FALSE(JamoBuffer::is_jamo_key(c)) << c;
  JamoBuffer b;
  EXPECT_FALSE(b.pop());
  for (char c : std::string("dkssudgktpdy")) b.push(c);
  EXPECT_EQ(b.render(), U"안녕하세요");
  b.pop();
  EXPECT_EQ(b.render(), U"안녕하셍");
}

}  // namespace
}  // namespace lumaphore::input
