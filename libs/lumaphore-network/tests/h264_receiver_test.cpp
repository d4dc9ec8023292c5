#include "lumaphore/network/h264_receiver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::network {
namespace {

using namespace std::chrono_literals;
using Kind = DepacketizeError::Kind;

// Parameter sets and slices with the ids a receiver reads from them: the SPS
// has seq_parameter_set_id 0, the PPS pic_parameter_set_id 0 and
// seq_parameter_set_id 0, the IDR slice (first_mb_in_slice 0, slice_type 7)
// refers to PPS 0.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0x8C};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kP = {0x41, 0x9A, 0x02};

Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}
Bytes stap_a(std::initializer_list<Bytes> units) {
  Bytes out = {0x78};  // F=0 NRI=3 type 24
  for (const auto& u : units) {
    out.push_back(static_cast<std::uint8_t>(u.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}
// FU-A fragment of `nal` (header byte first) carrying bytes [from, to) of its body.
Bytes fu_a(const Bytes& nal, std::size_t from, std::size_t to, bool start, bool end) {
  Bytes out = {static_cast<std::uint8_t>((nal[0] & 0xE0) | 28),
               static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F))};
  out.insert(out.end(), nal.begin() + 1 + static_cast<std::ptrdiff_t>(from),
             nal.begin() + 1 + static_cast<std::ptrdiff_t>(to));
  return out;
}

// ---- depacketizer ----------------------------------------------------------------

TEST(H264Depacketizer, PacketTypes) {
  const Bytes big_idr = {0x65, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    Bytes output;  // after the last packet, all outputs joined
  };
  const Case cases[] = {
      {"single NAL", {kIdr}, annex_b({kIdr})},
      {"STAP-A", {stap_a({kSps, kPps, kIdr})}, annex_b({kSps, kPps, kIdr})},
      {"FU-A start/middle/end",
       {fu_a(big_idr, 0, 2, true, false), fu_a(big_idr, 2, 5, false, false), fu_a(big_idr, 5, 7, false, true)},
       annex_b({big_idr})},
      {"FU-A start/end", {fu_a(big_idr, 0, 3, true, false), fu_a(big_idr, 3, 7, false, true)}, annex_b({big_idr})},
      {"FU-A header rebuilt from F/NRI and type",
       {Bytes{0xFC, 0x85, 0xAA}, Bytes{0x7C, 0x45, 0xBB}},  // F=1 NRI=3 in the first indicator
       Bytes{0, 0, 0, 1, 0xE5, 0xAA, 0xBB}},
      {"single NAL after finished FU-A",
       {fu_a(big_idr, 0, 3, true, false), fu_a(big_idr, 3, 7, false, true), kP},
       annex_b({big_idr, kP})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Depacketizer d;
    Bytes out;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      ASSERT_TRUE(d.push(c.packets[i], out).ok()) << i;
      if (i + 1 < c.packets.size() && c.packets[i][0] % 32 == 28 && !(c.packets[i][1] & 0x40)) {
        EXPECT_TRUE(d.in_fragment());
      }
    }
    EXPECT_EQ(out, c.output);
    EXPECT_FALSE(d.in_fragment());
  }
}

TEST(H264Depacketizer, Errors) {
  const Bytes idr = {0x65, 1, 2, 3, 4};
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // accepted first
    Bytes bad;
    DepacketizeError error;
  };
  const Case cases[] = {
      {"empty", {}, {}, {Kind::Empty, 0}},
      {"type 0", {}, {0x00, 1}, {Kind::UnsupportedType, 0}},
      {"STAP-B", {}, {0x19, 0, 1, 0x65}, {Kind::UnsupportedType, 25}},
      {"MTAP16", {}, {0x1A, 0, 1}, {Kind::UnsupportedType, 26}},
      {"MTAP24", {}, {0x1B, 0, 1}, {Kind::UnsupportedType, 27}},
      {"FU-B", {}, {0x1D, 0x85, 1}, {Kind::UnsupportedType, 29}},
      {"type 30", {}, {0x1E, 1}, {Kind::UnsupportedType, 30}},
      {"type 31", {}, {0x1F, 1}, {Kind::UnsupportedType, 31}},
      {"STAP-A header only", {}, {0x78, 0}, {Kind::Truncated, 24}},
      {"STAP-A length past end", {}, {0x78, 0, 5, 0x65, 1}, {Kind::BadAggregate, 24}},
      {"STAP-A zero length", {}, {0x78, 0, 1, 0x67, 0, 0}, {Kind::BadAggregate, 24}},
      {"STAP-A dangling length byte", {}, {0x78, 0, 1, 0x67, 0}, {Kind::BadAggregate, 24}},
      {"FU-A too short", {}, {0x7C, 0x85}, {Kind::Truncated, 28}},
      {"FU-A start and end", {}, {0x7C, 0xC5, 1}, {Kind::BadFragment, 28}},
      {"FU-A middle without start", {}, fu_a(idr, 1, 2, false, false), {Kind::FragmentWithoutStart, 28}},
      {"FU-A end without start", {}, fu_a(idr, 2, 4, false, true), {Kind::FragmentWithoutStart, 28}},
      {"single NAL inside FU-A", {fu_a(idr, 0, 2, true, false)}, kP, {Kind::FragmentUnfinished, 1}},
      {"new FU-A start inside FU-A", {fu_a(idr, 0, 2, true, false)}, fu_a(idr, 0, 1, true, false),
       {Kind::FragmentUnfinished, 28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Depacketizer d;
    Bytes out;
    for (const auto& p : c.before) ASSERT_TRUE(d.push(p, out).ok());
    const std::size_t size_before = out.size();
    auto r = d.push(c.bad, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(r.error().to_string().empty());
    EXPECT_EQ(out.size(), size_before);  // nothing appended on error
  }
}

TEST(H264Depacketizer, ResetDropsPartialFragment) {
  const Bytes idr = {0x65, 1, 2, 3, 4};
  H264Depacketizer d;
  Bytes out;
  ASSERT_TRUE(d.push(fu_a(idr, 0, 2, true, false), out).ok());
  d.reset();
  EXPECT_FALSE(d.push(fu_a(idr, 2, 4, false, true), out).ok());
  EXPECT_TRUE(out.empty());
}

// ---- helpers ---------------------------------------------------------------------

TEST(IsKeyframe, StartCodesAndTypes) {
  const std::pair<Bytes, bool> cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88}, true},
      {{0, 0, 1, 0x67}, true},  // exactly four bytes
      {{0, 0, 1}, false},
      {{0, 0, 0, 1, 0x41, 0x9A}, false},
      {{0, 0, 0, 1, 0x41, 0x00, 0x00, 0x01, 0x65}, true},  // second unit is IDR
      {{0x65, 0x67, 0x00}, false},                          // no start code at all
      {{0, 0, 0, 1, 0x68, 0, 0, 1, 0x06, 0, 0}, false},     // PPS and SEI only
      {{}, false},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(is_keyframe(bytes), expected) << ::testing::PrintToString(bytes);
}

TEST(AvccToAnnexB, ConvertsOnlyWholeBuffers) {
  const std::pair<Bytes, Bytes> cases[] = {
      {{0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}, {0, 0, 0, 1, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}},
      {{0, 0, 0, 5, 0xAA}, {0, 0, 0, 5, 0xAA}},
      {{}, {}},
      {{0, 0, 1}, {0, 0, 1}},
      {{0, 0, 0, 0, 0xAA}, {0, 0, 0, 0, 0xAA}},
      {{0, 0, 0, 1, 0xAA, 0x00}, {0, 0, 0, 1, 0xAA, 0x00}},  // one byte left over
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, {0xFF, 0xFF, 0xFF, 0xFF, 0xAA}},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(avcc_to_annex_b(in), expected) << ::testing::PrintToString(in);
}

// ---- receiver --------------------------------------------------------------------

class ReceiverTest : public ::testing::Test {
 protected:
  using Units = H264Receiver::AccessUnits;
  H264Receiver::Instant at(int ms) const { return t0 + std::chrono::milliseconds(ms); }
  Units push(std::uint16_t seq, const Bytes& payload, bool marker = true, int ms = 0) {
    return rx.push(seq, marker, payload, at(ms));
  }
  // Brings the receiver out of its keyframe wait with `seq` the last assembled.
  void start_at(std::uint16_t seq) {
    ASSERT_EQ(push(seq, stap_a({kSps, kPps, kIdr})).size(), 1u);
    rx.take_counters();
  }

  H264Receiver rx;
  H264Receiver::Instant t0 = H264Receiver::Clock::now();
};

TEST_F(ReceiverTest, WaitsForKeyframeBeforeHandingOut) {
  EXPECT_TRUE(push(1, kP).empty());
  EXPECT_EQ(rx.counters().frames_skipped, 1u);
  EXPECT_TRUE(push(2, kSps, false).empty());
  EXPECT_TRUE(push(3, kPps, false).empty());
  const Units units = push(4, kIdr);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], annex_b({kSps, kPps, kIdr}));
  EXPECT_FALSE(rx.waiting_for_keyframe());
  EXPECT_EQ(push(5, kP), Units{annex_b({kP})});
  EXPECT_EQ(rx.counters(), (H264Receiver::Counters{2, 0, 0, 1, 0}));
}

TEST_F(ReceiverTest, ReordersAndCountsRecoveredGap) {
  start_at(9);
  const Bytes p10 = {0x41, 10}, p11 = {0x41, 11}, p12 = {0x41, 12};
  EXPECT_EQ(push(10, p10), Units{annex_b({p10})});
  EXPECT_TRUE(push(12, p12).empty());
  EXPECT_TRUE(rx.gap_deadline().has_value());
  EXPECT_EQ(push(11, p11), (Units{annex_b({p11}), annex_b({p12})}));
  EXPECT_EQ(rx.counters().gaps_recovered, 1u);
  EXPECT_FALSE(rx.gap_deadline().has_value());
}

TEST_F(ReceiverTest, SequenceNumbersWrap) {
  start_at(65534);
  const Bytes a = {0x41, 1}, b = {0x41, 2}, c = {0x41, 3};
  EXPECT_TRUE(push(0, b).empty());  // ahead of 65535: held, not dropped
  EXPECT_EQ(push(65535, a), (Units{annex_b({a}), annex_b({b})}));
  EXPECT_EQ(push(1, c), Units{annex_b({c})});
  EXPECT_EQ(rx.counters().losses, 0u);
}

TEST_F(ReceiverTest, OldPacketsAndDuplicatesChangeNothing) {
  start_at(100);
  EXPECT_TRUE(push(100, kP).empty());
  EXPECT_TRUE(push(40000, kP).empty());  // 65536 - 40000 + 101 behind: older
  EXPECT_TRUE(push(102, Bytes{0x41, 0xAA}).empty());
  EXPECT_TRUE(push(102, Bytes{0x41, 0xBB}).empty());  // replaces the first copy
  const Units units = push(101, kP);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[1], annex_b({Bytes{0x41, 0xBB}}));
  EXPECT_EQ(rx.counters(), (H264Receiver::Counters{2, 0, 1, 0, 0}));
}

TEST_F(ReceiverTest, HeldPayloadWithoutOwnerIsCopied) {
  start_at(1);
  Bytes buffer = {0x41, 0x11};
  EXPECT_TRUE(rx.push(3, true, buffer, at(0)).empty());
  buffer[1] = 0x99;  // the caller reuses its buffer
  const Units units = push(2, kP);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[1], annex_b({Bytes{0x41, 0x11}}));
}

TEST_F(ReceiverTest, GapGivenUpAfterTimeoutThenWaitsForKeyframe) {
  start_at(1);
  const Bytes p = {0x41, 0x01, 0x02, 0x03, 0x04};
  // Access unit 2..4 (FU-A) loses packet 3; 4 and the next unit 5 are held.
  EXPECT_TRUE(push(2, fu_a(p, 0, 1, true, false), false, 0).empty());
  EXPECT_TRUE(push(4, fu_a(p, 3, 4, false, true), true, 10).empty());
  EXPECT_TRUE(push(5, Bytes{0x41, 5}, true, 20).empty());
  EXPECT_EQ(rx.gap_deadline(), at(130));
  EXPECT_TRUE(rx.poll(at(129)).empty());
  EXPECT_TRUE(rx.poll(at(130)).empty());  // 4 ends the broken unit, 5 is no keyframe
  EXPECT_EQ(rx.counters().losses, 1u);
  EXPECT_EQ(rx.counters().frames_skipped, 1u);
  EXPECT_FALSE(rx.gap_deadline().has_value());
  EXPECT_TRUE(rx.waiting_for_keyframe());
  EXPECT_TRUE(push(3, fu_a(p, 1, 3, false, false), false, 140).empty());  // late retransmission: dropped
  EXPECT_TRUE(push(6, Bytes{0x41, 6}, true, 150).empty());
  EXPECT_EQ(push(7, stap_a({kSps, kPps, kIdr}), true, 160).size(), 1u);
  EXPECT_EQ(rx.counters(), (H264Receiver::Counters{1, 1, 0, 2, 0}));
}

TEST_F(ReceiverTest, LostEndFragmentDiscardsUntilMarker) {
  start_at(1);
  const Bytes p = {0x41, 1, 2, 3, 4};
  EXPECT_TRUE(push(2, fu_a(p, 0, 2, true, false), false, 0).empty());
  // 3 (the end fragment, with the marker) is lost; the next unit's packets wait.
  EXPECT_TRUE(push(4, Bytes{0x41, 4}, false, 5).empty());
  EXPECT_TRUE(push(5, Bytes{0x41, 5}, true, 6).empty());
  EXPECT_TRUE(push(6, stap_a({kSps, kPps, kIdr}), true, 7).empty());
  // The gap opened at 5 ms; a packet arriving at 125 ms gives it up itself.
  const Units units = push(7, kP, true, 125);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], annex_b({kSps, kPps, kIdr}));
  EXPECT_EQ(units[1], annex_b({kP}));
  // Packets 4 and 5 were discarded up to 5's marker: the frame started without
  // its beginning is never handed out.
  EXPECT_EQ(rx.counters().losses, 1u);
  EXPECT_EQ(rx.counters().frames_skipped, 0u);
}

TEST_F(ReceiverTest, InterleavedTimestampsAcrossReorderedFragments) {
  start_at(1);
  const Bytes a = {0x41, 1, 2, 3, 4, 5, 6};
  const Bytes b = {0x41, 7, 8, 9};
  // Two access units (different RTP timestamps) whose fragments arrive mixed.
  const std::pair<std::uint16_t, Bytes> order[] = {
      {2, fu_a(a, 0, 2, true, false)}, {5, fu_a(b, 0, 1, true, false)}, {3, fu_a(a, 2, 4, false, false)},
      {6, fu_a(b, 1, 3, false, true)}, {4, fu_a(a, 4, 6, false, true)},
  };
  Units all;
  for (const auto& [seq, payload] : order) {
    const bool marker = seq == 4 || seq == 6;
    for (auto& u : push(seq, payload, marker)) all.push_back(std::move(u));
  }
  EXPECT_EQ(all, (Units{annex_b({a}), annex_b({b})}));
  EXPECT_EQ(rx.counters().losses, 0u);
}

TEST_F(ReceiverTest, TooManyHeldPacketsGiveTheGapUpAtOnce) {
  start_at(1);
  for (std::uint16_t i = 0; i < H264Receiver::kMaxHeldPackets; ++i) {
    EXPECT_TRUE(push(static_cast<std::uint16_t>(3 + i), kP).empty());
  }
  EXPECT_EQ(rx.counters().losses, 0u);
  push(static_cast<std::uint16_t>(3 + H264Receiver::kMaxHeldPackets), kP);  // the 2049th
  EXPECT_EQ(rx.counters().losses, 1u);
  EXPECT_FALSE(rx.gap_deadline().has_value());
  EXPECT_EQ(rx.counters().frames_skipped, H264Receiver::kMaxHeldPackets);  // first one discarded to its marker
}

TEST_F(ReceiverTest, DepacketizerErrorDropsTheAccessUnit) {
  start_at(1);
  // Without the marker: the rest of the unit up to and including the next marker goes.
  EXPECT_TRUE(push(2, kP, false).empty());
  EXPECT_TRUE(push(3, Bytes{0x1F, 0}, false).empty());
  EXPECT_TRUE(push(4, kP, false).empty());
  EXPECT_TRUE(push(5, kP, true).empty());
  EXPECT_EQ(rx.counters().losses, 1u);
  EXPECT_TRUE(rx.waiting_for_keyframe());
  // With the marker: the next packet starts a new access unit.
  EXPECT_TRUE(push(6, Bytes{0x1F, 0}, true).empty());
  EXPECT_EQ(push(7, stap_a({kSps, kPps, kIdr})).size(), 1u);
  EXPECT_EQ(rx.counters().losses, 2u);
}

TEST_F(ReceiverTest, KeyframeRequestBackoff) {
  push(1, kP);  // a stream that starts without its keyframe
  std::vector<int> granted;
  for (int ms = 0; ms <= 6000; ms += 100) {
    if (rx.keyframe_request_due(at(ms))) granted.push_back(ms);
  }
  EXPECT_EQ(granted, (std::vector<int>{0, 500, 1500, 3500, 5500}));
  EXPECT_EQ(rx.counters().keyframe_requests, 5u);

  push(2, stap_a({kSps, kPps, kIdr}), true, 6000);
  EXPECT_FALSE(rx.keyframe_request_due(at(6100)));
  EXPECT_FALSE(rx.keyframe_request_due(at(9000)));

  rx.force_keyframe_wait();
  EXPECT_TRUE(rx.keyframe_request_due(at(9001)));
  EXPECT_FALSE(rx.keyframe_request_due(at(9400)));
  EXPECT_TRUE(rx.keyframe_request_due(at(9501)));
}

TEST_F(ReceiverTest, TakeCountersResetsAllFive) {
  push(1, kP);
  rx.keyframe_request_due(at(0));
  EXPECT_EQ(rx.take_counters(), (H264Receiver::Counters{0, 0, 0, 1, 1}));
  EXPECT_EQ(rx.counters(), H264Receiver::Counters{});
}

TEST_F(ReceiverTest, OversizedAccessUnitCountsAsLoss) {
  start_at(1);
  Bytes chunk(60000, 0x11);
  chunk[0] = 0x41;
  std::uint16_t seq = 2;
  for (std::size_t total = 0; total <= kMaxAccessUnitBytes; total += chunk.size()) push(seq++, chunk, false);
  EXPECT_EQ(rx.counters().losses, 1u);
  EXPECT_TRUE(push(seq++, kP, true).empty());  // discarded up to the marker
  EXPECT_EQ(push(seq++, stap_a({kSps, kPps, kIdr})).size(), 1u);
}

// ---- the stream's start, from RTP packets as they arrive ---------------------------

// A short stream as RTP packets (version 2, payload type 96, one SSRC):
//   unit 1, keyframe:  100 STAP-A [SPS, PPS]; 101-103 FU-A of an IDR slice (slice_type 2,
//                      PPS 0), marker on 103
//   unit 2:            104 a P slice, marker
//   105 padding only (four bytes of padding, no payload), as a sender probing the link sends
//   unit 3:            106-107 FU-A of a P slice, marker on 107
//   unit 4, keyframe:  108 STAP-A [SPS, PPS, IDR slice], marker
const std::vector<std::vector<std::uint8_t>> kStream = {
    {0x80, 0x60, 0x00, 0x64, 0, 0, 0x03, 0xE8, 0x11, 0x22, 0x33, 0x44,
     0x78, 0x00, 0x05, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80},
    {0x80, 0x60, 0x00, 0x65, 0, 0, 0x03, 0xE8, 0x11, 0x22, 0x33, 0x44, 0x7C, 0x85, 0xB8, 0xB1},
    {0x80, 0x60, 0x00, 0x66, 0, 0, 0x03, 0xE8, 0x11, 0x22, 0x33, 0x44, 0x7C, 0x05, 0xB2, 0xB3},
    {0x80, 0xE0, 0x00, 0x67, 0, 0, 0x03, 0xE8, 0x11, 0x22, 0x33, 0x44, 0x7C, 0x45, 0xB4},
    {0x80, 0xE0, 0x00, 0x68, 0, 0, 0x0F, 0xA0, 0x11, 0x22, 0x33, 0x44, 0x41, 0x9A, 0x02},
    {0xA0, 0x60, 0x00, 0x69, 0, 0, 0x0F, 0xA0, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x04},
    {0x80, 0x60, 0x00, 0x6A, 0, 0, 0x1B, 0x58, 0x11, 0x22, 0x33, 0x44, 0x5C, 0x81, 0xC0},
    {0x80, 0xE0, 0x00, 0x6B, 0, 0, 0x1B, 0x58, 0x11, 0x22, 0x33, 0x44, 0x5C, 0x41, 0xC1},
    {0x80, 0xE0, 0x00, 0x6C, 0, 0, 0x27, 0x10, 0x11, 0x22, 0x33, 0x44,
     0x78, 0x00, 0x05, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80, 0x00, 0x05, 0x65, 0x88, 0x84,
     0x00, 0x33},
};
// The access units of kStream as the decoder gets them.
const Bytes kUnit1 = annex_b({kSps, kPps, Bytes{0x65, 0xB8, 0xB1, 0xB2, 0xB3, 0xB4}});
const Bytes kUnit2 = annex_b({kP});
const Bytes kUnit3 = annex_b({Bytes{0x41, 0xC0, 0xC1}});
const Bytes kUnit4 = annex_b({kSps, kPps, kIdr});

// Feeds kStream from packet `first` on, one packet every 10 ms; the units
// handed out, and whether a keyframe request was due after each packet.
struct StreamRun {
  H264Receiver::AccessUnits units;
  std::vector<bool> due;
};
StreamRun feed_stream(H264Receiver& rx, std::size_t first, H264Receiver::Instant t0) {
  StreamRun run;
  for (std::size_t i = first; i < kStream.size(); ++i) {
    auto packet = webrtc::parse_rtp(std::make_shared<const std::vector<std::uint8_t>>(kStream[i]));
    EXPECT_TRUE(packet) << i;
    if (!packet) continue;
    const auto now = t0 + std::chrono::milliseconds(10 * (i - first));
    for (auto& u : rx.push(packet->sequence, packet->marker, packet->payload(), now, packet->data)) {
      run.units.push_back(std::move(u));
    }
    run.due.push_back(rx.keyframe_request_due(now));
  }
  return run;
}

// Joining the stream: cleanly at its first packet, or inside an access unit
// whose beginning went by before the receiver listened. Neither is a loss;
// a unit without its beginning is skipped like any before the first keyframe,
// and a keyframe is asked for only when the start is missing.
TEST(ReceiverStart, JoiningTheStreamAnywhereIsNoLoss) {
  struct Case {
    const char* what;
    std::size_t first;  // index into kStream of the first packet heard
    H264Receiver::AccessUnits units;
    std::uint64_t skipped;
    bool asks_at_first_packet;
    std::uint64_t requests;
  };
  const Case cases[] = {
      {"at the first packet", 0, {kUnit1, kUnit2, kUnit3, kUnit4}, 0, false, 0},
      // The decoder has never seen the parameter sets the IDR slice refers
      // to: the picture starts at the next keyframe, which brings them, and
      // that keyframe is asked for as soon as the first one is complete.
      {"at the keyframe's first fragment, its parameter sets gone by", 1, {kUnit4}, 3, false, 1},
      {"at the keyframe's middle fragment", 2, {kUnit4}, 3, true, 1},
      {"at the keyframe's last fragment", 3, {kUnit4}, 3, true, 1},
      {"at the padding between units", 5, {kUnit4}, 1, false, 1},
      {"at a P slice's last fragment", 7, {kUnit4}, 1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H264Receiver rx;
    const auto t0 = H264Receiver::Clock::now();
    const StreamRun run = feed_stream(rx, c.first, t0);
    EXPECT_EQ(run.units, c.units);
    EXPECT_EQ(rx.counters().losses, 0u);
    EXPECT_EQ(rx.counters().gaps_recovered, 0u);
    EXPECT_EQ(rx.counters().frames_skipped, c.skipped);
    EXPECT_EQ(rx.counters().frames, c.units.size());
    ASSERT_FALSE(run.due.empty());
    EXPECT_EQ(run.due.front(), c.asks_at_first_packet);
    EXPECT_EQ(rx.counters().keyframe_requests, c.requests);
    EXPECT_FALSE(rx.waiting_for_keyframe());
  }
}

// Joined after the packet with the parameter sets: the IDR slice that
// follows is skipped, asked for once, and the picture starts at the
// keyframe that brings them.
TEST(ReceiverStart, AKeyframeWithoutParameterSetsIsNoStart) {
  H264Receiver rx;
  const auto t0 = H264Receiver::Clock::now();
  const StreamRun run = feed_stream(rx, 1, t0);
  EXPECT_EQ(run.due, (std::vector<bool>{false, false, true, false, false, false, false, false}));
  EXPECT_EQ(run.units, H264Receiver::AccessUnits{kUnit4});
  EXPECT_EQ(rx.counters(), (H264Receiver::Counters{1, 0, 0, 3, 1}));
}

// Every keyframe handed out carries the parameter sets its slices refer to,
// so that a decoder opened anew at any keyframe can read it: those in the
// unit itself, else the latest ones heard of the ids it names (a sender may
// send them once, or in a unit of their own, and use several ids). The IDR
// slice's header names the PPS, the PPS names the SPS. A keyframe whose sets
// were not heard, or whose slice header cannot be read, starts no picture:
// it is skipped and a keyframe is asked for.
TEST(ReceiverKeyframes, LedByTheParameterSetsTheyReferTo) {
  // seq_parameter_set_id 0 with other contents, and 1 and 32 (out of range).
  const Bytes sps0b = {0x67, 0x64, 0x00, 0x28, 0xAC};
  const Bytes sps1 = {0x67, 0x42, 0xC0, 0x1F, 0x4C};
  const Bytes sps32 = {0x67, 0x42, 0xC0, 0x1F, 0x04, 0x30};
  Bytes huge_sps(kMaxParameterSetBytes + 1, 0x11);
  std::copy(kSps.begin(), kSps.end(), huge_sps.begin());  // SPS 0
  // PPS 0 of SPS 0 with other contents, PPS 1 of SPS 0, PPS 1 of SPS 1.
  const Bytes pps0b = {0x68, 0xCE, 0x3C, 0x81};
  const Bytes pps1 = {0x68, 0x5C};
  const Bytes pps1_of_sps1 = {0x68, 0x4A};
  // IDR slices that refer to PPS 1 and PPS 2.
  const Bytes idr1 = {0x65, 0x88, 0x4F, 0x33};
  const Bytes idr2 = {0x65, 0x88, 0x6F, 0x33};
  // PPS 1 named behind an emulation-prevention byte: first_mb_in_slice is
  // coded as 00 00 03 01 FF FF FE (read without dropping the 03, the slice
  // would name PPS 0).
  const Bytes idr1_escaped = {0x65, 0x00, 0x00, 0x03, 0x01, 0xFF, 0xFF, 0xFE, 0x21, 0x7F};
  struct Packet {
    Bytes payload;
    bool marker = true;
    bool restart_before = false;  // the decoder was opened anew: the receiver waits for a keyframe
  };
  struct Case {
    const char* what;
    std::vector<Packet> packets;
    H264Receiver::AccessUnits units;
    std::uint64_t skipped;
    bool waiting = false;  // at the end, asking for a keyframe
  };
  const Case cases[] = {
      {"parameter sets in a unit of their own, then the IDR slice",
       {{stap_a({kSps, kPps})}, {kIdr}, {kP}},
       {annex_b({kSps, kPps, kIdr}), annex_b({kP})},
       0},
      {"sent once: the keyframe after the decoder restarted",
       {{stap_a({kSps, kPps, kIdr})}, {kP}, {kP, true, true}, {kIdr}},
       {annex_b({kSps, kPps, kIdr}), annex_b({kP}), annex_b({kSps, kPps, kIdr})},
       1},
      {"sent once: a keyframe inside the picture",
       {{stap_a({kSps, kPps, kIdr})}, {kIdr}},
       {annex_b({kSps, kPps, kIdr}), annex_b({kSps, kPps, kIdr})},
       0},
      {"new parameter sets replace the old ones of their ids",
       {{stap_a({kSps, kPps, kIdr})}, {stap_a({sps0b, pps0b, kIdr})}, {kIdr}},
       {annex_b({kSps, kPps, kIdr}), annex_b({sps0b, pps0b, kIdr}), annex_b({sps0b, pps0b, kIdr})},
       0},
      {"an SPS replaced on its own",
       {{stap_a({kSps, kPps, kIdr})}, {stap_a({sps0b})}, {kIdr}},
       {annex_b({kSps, kPps, kIdr}), annex_b({sps0b}), annex_b({sps0b, kPps, kIdr})},
       0},
      {"only the PPS is missing", {{stap_a({kSps, kPps})}, {stap_a({kSps, kIdr})}},
       {annex_b({kSps, kPps, kSps, kIdr})}, 0},
      {"two PPS ids, each sent on its own, interleaved with keyframes",
       {{stap_a({kSps, kPps})}, {pps1}, {kIdr}, {idr1}, {kIdr}},
       {annex_b({kSps, kPps, kIdr}), annex_b({kSps, pps1, idr1}), annex_b({kSps, kPps, kIdr})},
       0},
      {"two PPS ids in the same unit",
       {{stap_a({kSps, kPps, pps1, kIdr})}, {idr1}, {kIdr}},
       {annex_b({kSps, kPps, pps1, kIdr}), annex_b({kSps, pps1, idr1}), annex_b({kSps, kPps, kIdr})},
       0},
      {"two SPS ids, each PPS led by its own",
       {{stap_a({kSps, sps1, kPps, pps1_of_sps1})}, {idr1}, {kIdr}},
       {annex_b({sps1, pps1_of_sps1, idr1}), annex_b({kSps, kPps, kIdr})},
       0},
      {"the slice's PPS id behind an emulation-prevention byte",
       {{stap_a({kSps, kPps, pps1})}, {idr1_escaped}},
       {annex_b({kSps, pps1, idr1_escaped})},
       0},
      // The older SPS is forgotten too: it no longer describes the stream.
      {"a parameter set too large to keep",
       {{stap_a({kSps, kPps})}, {huge_sps, false}, {kPps, false}, {kIdr}, {kIdr, true, true}},
       {annex_b({huge_sps, kPps, kIdr})},
       1, true},
      {"none heard at all", {{kIdr}, {kP}}, {}, 2, true},
      {"a keyframe naming a PPS not heard, before the first picture",
       {{stap_a({kSps, kPps})}, {idr2}, {kP}, {kIdr}},
       {annex_b({kSps, kPps, kIdr})},
       2},
      {"a keyframe naming a PPS not heard, inside the picture",
       {{stap_a({kSps, kPps, kIdr})}, {idr2}, {kP}},
       {annex_b({kSps, kPps, kIdr})},
       2, true},
      {"a PPS naming an SPS not heard", {{stap_a({kSps, pps1_of_sps1})}, {idr1}}, {}, 1, true},
      {"an SPS id out of range is not kept", {{stap_a({sps32, kPps, kIdr})}}, {}, 1, true},
      {"an SPS too short for its id is not kept", {{stap_a({Bytes{0x67, 0x42, 0xC0, 0x1F}, kPps, kIdr})}}, {}, 1,
       true},
      {"a slice header cut short", {{stap_a({kSps, kPps})}, {Bytes{0x65}}, {Bytes{0x65, 0x88}}}, {}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H264Receiver rx;
    const auto t0 = H264Receiver::Clock::now();
    H264Receiver::AccessUnits units;
    std::uint16_t seq = 1;
    for (const auto& p : c.packets) {
      if (p.restart_before) rx.force_keyframe_wait();
      for (auto& u : rx.push(seq++, p.marker, p.payload, t0 + 200ms)) units.push_back(std::move(u));
    }
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(rx.counters().frames_skipped, c.skipped);
    EXPECT_EQ(rx.counters().frames, c.units.size());
    EXPECT_EQ(rx.counters().losses, 0u);
    EXPECT_EQ(rx.waiting_for_keyframe(), c.waiting);
    EXPECT_EQ(rx.keyframe_request_due(t0 + 200ms), c.waiting);
  }
}

// All the sets kept at once are bounded: past the bound, the ones stored
// longest ago are forgotten first.
TEST(ReceiverKeyframes, KeptParameterSetsAreBoundedInTotal) {
  // PPS 1 to 4 of SPS 0, each of the largest size kept.
  const auto large_pps = [](std::uint8_t ids) {
    Bytes pps(kMaxParameterSetBytes, 0x11);
    pps[0] = 0x68;
    pps[1] = ids;
    return pps;
  };
  static_assert(kMaxKeptParameterSetBytes == 4 * (kMaxParameterSetBytes + 4));
  const Bytes idr1 = {0x65, 0x88, 0x4F, 0x33};
  const Bytes idr4 = {0x65, 0x88, 0x2F, 0x33};
  H264Receiver rx;
  const auto t0 = H264Receiver::Clock::now();
  std::uint16_t seq = 1;
  const auto push = [&](const Bytes& payload) { return rx.push(seq++, true, payload, t0); };
  for (const std::uint8_t ids : {0x5F, 0x7F, 0x27, 0x2F}) EXPECT_TRUE(push(large_pps(ids)).empty());
  EXPECT_TRUE(push(stap_a({kSps, kPps})).empty());  // PPS 1 makes room for these
  EXPECT_TRUE(push(idr1).empty());
  EXPECT_EQ(rx.counters().frames_skipped, 1u);
  EXPECT_EQ(push(kIdr), H264Receiver::AccessUnits{annex_b({kSps, kPps, kIdr})});
  EXPECT_EQ(push(idr4), H264Receiver::AccessUnits{annex_b({kSps, large_pps(0x2F), idr4})});
}

// Inside the stream, a fragment without its start still means packets were
// lost, and so does a padding packet that arrives only after its gap was
// given up (it is simply late then).
TEST_F(ReceiverTest, AfterTheFirstPictureAFragmentWithoutStartIsALoss) {
  start_at(1);
  const Bytes p = {0x41, 1, 2, 3, 4};
  EXPECT_TRUE(push(2, fu_a(p, 1, 3, false, false), false).empty());
  EXPECT_EQ(rx.counters().losses, 1u);
  EXPECT_EQ(rx.counters().frames_skipped, 0u);
  EXPECT_TRUE(rx.waiting_for_keyframe());
  EXPECT_TRUE(rx.keyframe_request_due(at(0)));
}

// Padding-only packets take their place in the sequence without counting.
TEST_F(ReceiverTest, PaddingOnlyPacketsAreNoLoss) {
  start_at(1);
  EXPECT_TRUE(push(2, Bytes{}, false).empty());
  EXPECT_EQ(push(3, kP), Units{annex_b({kP})});
  // One inside an access unit, and one with the marker bit that ends it.
  EXPECT_TRUE(push(4, kP, false).empty());
  EXPECT_TRUE(push(5, Bytes{}, false).empty());
  EXPECT_EQ(push(6, Bytes{}, true), Units{annex_b({kP})});
  // A marker on padding with nothing assembled finishes nothing.
  EXPECT_TRUE(push(7, Bytes{}, true).empty());
  EXPECT_EQ(rx.counters(), (H264Receiver::Counters{2, 0, 0, 0, 0}));
  EXPECT_FALSE(rx.waiting_for_keyframe());
}

// At the start, a keyframe is asked for at once when the stream begins
// without it; while the first unit still arrives from its beginning, only
// once that takes as long as the first back-off step; never before anything
// was heard.
TEST_F(ReceiverTest, KeyframeRequestsAtTheStart) {
  EXPECT_FALSE(rx.keyframe_request_due(at(0)));
  EXPECT_FALSE(rx.keyframe_request_due(at(10000)));  // nothing heard: nothing to ask for

  EXPECT_TRUE(push(1, stap_a({kSps, kPps}), false, 10000).empty());
  EXPECT_FALSE(rx.keyframe_request_due(at(10000)));
  EXPECT_FALSE(rx.keyframe_request_due(at(10499)));
  EXPECT_TRUE(rx.keyframe_request_due(at(10500)));
  EXPECT_FALSE(rx.keyframe_request_due(at(10600)));
  EXPECT_EQ(push(2, kIdr, true, 10700).size(), 1u);
  EXPECT_EQ(rx.counters().keyframe_requests, 1u);

  H264Receiver late;  // the first unit heard is no keyframe: asked for at once
  EXPECT_TRUE(late.push(1, true, kP, at(0)).empty());
  EXPECT_TRUE(late.keyframe_request_due(at(0)));
}

}  // namespace
}  // namespace lumaphore::network
