#include "lumaphore/protocol/latency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumaphore::protocol {
namespace {

Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

Bytes tag_bytes() { return Bytes(kLatencyTag.begin(), kLatencyTag.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Real NAL units of a 16x16 baseline-profile stream: SPS (with an
// emulation-prevention byte of its own), PPS and the IDR slice.
const Bytes kSps = hex("00 00 00 01 67 42 C0 0A DD E8 40 00 00 03 00 40 00 00 0F 23 C4 89 E0");
const Bytes kPps = hex("00 00 00 01 68 CE 0F C8");
const Bytes kIdrBody = hex(
    "65 88 84 3A 08 60 1C 04 00 04 18 4B 00 01 0C 18 D6 05 C0 00 AD 09 C0 00 AD 09 C0 00 AD 09 "
    "C0 00 AD 09 C0 00 AD 09 C0 00 AD 09 C0 00 AD 09 C0 00 AD 09 C0 00 AD 09 C0 00 AD 20");
const Bytes kIdr4 = cat({hex("00 00 00 01"), kIdrBody});
const Bytes kIdr3 = cat({hex("00 00 01"), kIdrBody});
// A non-IDR slice header (type 1).
const Bytes kSlice = hex("00 00 01 41 9A 24 6C 41 FF");

// Runs the reader on an exactly sized heap copy, so that the address
// sanitizer catches any read outside the access unit.
std::optional<LatencyMarker> find_exact(ByteView au) {
  auto copy = std::make_unique<std::uint8_t[]>(au.size());
  if (!au.empty()) std::memcpy(copy.get(), au.data(), au.size());
  return find_latency_sei(ByteView(copy.get(), au.size()));
}

// ----------------------------------------------------------------- writer

TEST(LatencySei, WorkedExampleZeroZero) {
  const Bytes expected =
      cat({hex("00 00 00 01 06 05 1D"), tag_bytes(),
           hex("01 00 00 03 00 00 03 00 00 03 00 00 03 00 00 03 00 00 80")});
  EXPECT_EQ(latency_sei_nal({0, 0}), expected);
  EXPECT_EQ(find_exact(expected), (LatencyMarker{0, 0}));
}

TEST(LatencySei, ValuesBigEndianAndEscaped) {
  // 0x0102..08 / 0x0A0B0C0D: no zeros, no escaping, bytes in order.
  EXPECT_EQ(latency_sei_nal({0x0102030405060708ULL, 0x0A0B0C0DU}),
            cat({hex("00 00 00 01 06 05 1D"), tag_bytes(),
                 hex("01 01 02 03 04 05 06 07 08 0A 0B 0C 0D 80")}));
  // Zero pairs followed by 00..03 and by larger bytes.
  EXPECT_EQ(latency_sei_nal({0x0000030000040000ULL, 0x00000201U}),
            cat({hex("00 00 00 01 06 05 1D"), tag_bytes(),
                 hex("01 00 00 03 03 00 00 04 00 00 03 00 00 03 02 01 80")}));

  for (LatencyMarker m : {LatencyMarker{0, 0}, LatencyMarker{~0ULL, ~0U},
                          LatencyMarker{1'734'000'000'123'456ULL, 4'500},
                          LatencyMarker{0x0000030000040000ULL, 0x00000201U},
                          LatencyMarker{0x0100000000000001ULL, 0x03000000U}}) {
    const Bytes nal = latency_sei_nal(m);
    // After the header no 00 00 is followed by 00, 01 or 02 (a start code).
    for (std::size_t i = 5; i + 2 < nal.size(); ++i)
      ASSERT_FALSE(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2) << i;
    EXPECT_EQ(find_exact(nal), m);
  }
}

// ----------------------------------------------------------------- reader

TEST(LatencySei, FoundAmongRealNalUnits) {
  const LatencyMarker m{1'734'000'000'123'456ULL, 3'250};
  const Bytes marker = latency_sei_nal(m);
  Bytes marker3(marker.begin() + 1, marker.end());  // three-byte start code
  // Another SEI before it: a user-data message with a foreign identifier.
  const Bytes other_sei = hex(
      "00 00 01 06 05 14 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 61 62 63 64 80");

  EXPECT_EQ(find_exact(cat({kSps, kPps, marker, kIdr4})), m);
  EXPECT_EQ(find_exact(cat({kSps, kPps, marker3, kIdr3})), m);
  // And an SEI NAL unit of another payload type (recovery point).
  const Bytes recovery_point = hex("00 00 00 01 06 06 01 84 80");
  EXPECT_EQ(find_exact(cat({kSps, kPps, other_sei, marker, kIdr4})), m);
  EXPECT_EQ(find_exact(cat({kSps, kPps, recovery_point, marker, kIdr4})), m);
  EXPECT_EQ(find_exact(cat({marker, kSps, kPps, kIdr3})), m);
  EXPECT_EQ(find_exact(marker), m);  // the marker alone, no slice at all
  // The first of two markers wins.
  EXPECT_EQ(find_exact(cat({kSps, marker, latency_sei_nal({9, 9}), kIdr4})), m);
}

TEST(LatencySei, LookAlikesAreIgnored) {
  const Bytes good = latency_sei_nal({77, 88});
  auto body_variant = [&](std::size_t index, std::uint8_t value) {
    Bytes nal = good;
    nal[index] = value;
    return nal;
  };
  Bytes wrong_tag = body_variant(7, 'l');
  Bytes version2 = body_variant(23, 0x02);
  Bytes other_type = body_variant(5, 0x04);  // registered user data
  Bytes other_size = body_variant(6, 0x1C);
  // The marker's bytes inside NAL units that are not SEI: filler data, an SPS.
  Bytes in_filler = body_variant(4, 0x0C);
  Bytes in_sps = body_variant(4, 0x67);
  // A first SEI message of another type with the marker as its second message.
  Bytes second_message = cat({hex("00 00 00 01 06 06 01 84"), Bytes(good.begin() + 5, good.end())});
  // Too short: the payload stops before host_us is complete.
  Bytes truncated = cat({Bytes(good.begin(), good.begin() + 33), kIdr4});

  struct Case {
    const char* name;
    Bytes au;
  };
  for (const auto& c : std::vector<Case>{
           {"wrong tag", cat({kSps, kPps, wrong_tag, kIdr4})},
           {"version 2", cat({kSps, kPps, version2, kIdr4})},
           {"payload type 4", cat({kSps, kPps, other_type, kIdr4})},
           {"payload size 28", cat({kSps, kPps, other_size, kIdr4})},
           {"filler NAL", cat({kSps, kPps, in_filler, kIdr4})},
           {"SPS NAL", cat({in_sps, kPps, kIdr4})},
           {"second SEI message", cat({kSps, second_message, kIdr4})},
           {"cut short", cat({kSps, kPps, truncated})},
           {"after the IDR slice", cat({kSps, kPps, kIdr4, good})},
           {"after a non-IDR slice", cat({kSlice, good})},
           {"no start code", Bytes(good.begin() + 4, good.end())},
       }) {
    EXPECT_EQ(find_exact(c.au), std::nullopt) << c.name;
  }
}

TEST(LatencySei, NeverReadsPastTheAccessUnit) {
  // Every prefix of an access unit, so that it ends inside each start code,
  // inside the NAL header and at every byte of the escaped marker. Exactly
  // sized buffers let the sanitizer see a single byte of over-read.
  const LatencyMarker m{0, 0};  // the most escaped form
  const Bytes marker = latency_sei_nal(m);
  const Bytes au = cat({kSps, kPps, marker, kIdr4});
  const std::size_t marker_at = kSps.size() + kPps.size();
  // The payload is complete once the byte before the stop bit is in.
  const std::size_t complete = marker_at + marker.size() - 1;
  for (std::size_t n = 0; n <= au.size(); ++n) {
    auto found = find_exact(ByteView(au.data(), n));
    if (n >= complete) {
      EXPECT_EQ(found, m) << n;
    } else {
      EXPECT_EQ(found, std::nullopt) << n;
    }
  }
  for (const char* tiny : {"", "00", "00 00", "00 00 01", "00 00 00 01", "00 00 01 06", "00 00 01 06 05",
                           "00 00 01 06 05 1D", "00 00 00 00 00 00", "01 01 01"}) {
    EXPECT_EQ(find_exact(hex(tiny)), std::nullopt) << tiny;
  }
}

TEST(LatencySei, FindsStartCodesAcrossLongNalUnits) {
  // Long non-slice NAL units with zero pairs at every alignment before the
  // marker: the block-wise start-code search must neither miss a start code
  // nor take a zero pair for one.
  const LatencyMarker m{123456789, 42};
  for (std::size_t pad = 0; pad < 200; pad += 7) {
    Bytes filler = hex("00 00 01 0C");
    for (std::size_t i = 0; i < 300 + pad; ++i) filler.push_back(static_cast<std::uint8_t>(0x40 + i % 61));
    for (std::size_t i = 4 + pad; i + 3 < filler.size(); i += 67) {
      filler[i] = 0;
      filler[i + 1] = 0;
      filler[i + 2] = 0x03;  // an escaped zero pair, not a start code
      filler[i + 3] = 0x02;
    }
    filler.push_back(0xFF);
    EXPECT_EQ(find_exact(cat({filler, latency_sei_nal(m), kIdr4})), m) << pad;
    EXPECT_EQ(find_exact(cat({filler, kIdr4, latency_sei_nal(m)})), std::nullopt) << pad;
  }
}

// --------------------------------------------------------------- inserter

TEST(LatencySei, InsertBeforeFirstSlice) {
  const Bytes marker = latency_sei_nal({5, 6});
  {
    Bytes au = cat({kSps, kPps, kIdr4});
    insert_before_first_slice(au, marker);
    EXPECT_EQ(au, cat({kSps, kPps, marker, kIdr4}));
  }
  {
    Bytes au = cat({kSps, kPps, kIdr3});
    insert_before_first_slice(au, marker);
    EXPECT_EQ(au, cat({kSps, kPps, marker, kIdr3}));
  }
  {
    Bytes au = cat({kSps, kPps});
    insert_before_first_slice(au, marker);
    EXPECT_EQ(au, cat({kSps, kPps, marker}));
  }
  {
    Bytes au = cat({kIdr3, kSlice});
    insert_before_first_slice(au, marker);
    EXPECT_EQ(au, cat({marker, kIdr3, kSlice}));
  }
  {
    Bytes au;
    insert_before_first_slice(au, marker);
    EXPECT_EQ(au, marker);
  }
  // What is inserted is found again.
  Bytes au = cat({kSps, kPps, kIdr4});
  insert_before_first_slice(au, latency_sei_nal({1'700'000'000'000'000ULL, 999}));
  EXPECT_EQ(find_exact(au), (LatencyMarker{1'700'000'000'000'000ULL, 999}));
}

// ------------------------------------------------------------ percentiles

TEST(Percentiles, NearestRankWithHalvesUp) {
  struct Case {
    std::vector<std::uint64_t> samples;
    Percentiles expected;
  };
  std::vector<std::uint64_t> ramp;
  for (std::uint64_t ms = 1; ms <= 21; ++ms) ramp.push_back((22 - ms) * 1000);
  for (auto& c : std::vector<Case>{
           {{}, {0.0, 0.0}},
           {{2500}, {2.5, 2.5}},
           {{1000, 2000, 3000, 4000}, {3.0, 4.0}},
           {{4000, 1000, 3000, 2000}, {3.0, 4.0}},
           {{2000, 1000}, {2.0, 2.0}},             // n = 2: index 1 for both
           {ramp, {11.0, 20.0}},                   // n = 21: indexes 10 and 19
           {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0.006, 0.011}},  // indexes 5 and 9.5 -> 10
       }) {
    EXPECT_EQ(percentiles_ms(c.samples), c.expected);
    EXPECT_TRUE(std::is_sorted(c.samples.begin(), c.samples.end()));
  }
}

// ------------------------------------------------------------------ clock

TEST(Clock, MonotonicFromOneOriginAcrossThreads) {
  const std::uint64_t before = now_us();
  std::uint64_t seen = 0;
  std::thread t([&] { seen = now_us(); });
  t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::uint64_t after = now_us();
  EXPECT_LE(before, seen);
  EXPECT_GE(after, seen + 2000);
  EXPECT_LT(after, 60'000'000u);  // one origin for the process, set at the first call
}

// ------------------------------------------------------------ input record

TEST(LastInput, RecentWithinAgeAndSaturating) {
  LastInputRecord r;
  EXPECT_EQ(r.recent(~0ULL, 100), std::nullopt);  // nothing noted yet
  r.note(0, 50);                                    // no timestamp: ignored
  EXPECT_EQ(r.recent(~0ULL, 100), std::nullopt);

  r.note(1'700'000'000'000'000ULL, 1'000);
  EXPECT_EQ(r.recent(500, 1'500), (InputMark{1'700'000'000'000'000ULL, 1'000}));
  EXPECT_EQ(r.recent(499, 1'500), std::nullopt);
  // Applied "after" now (another thread's clock read raced ours): age 0.
  EXPECT_EQ(r.recent(0, 10), (InputMark{1'700'000'000'000'000ULL, 1'000}));

  r.note(0, 5'000);  // ignored, the earlier input stays
  EXPECT_EQ(r.recent(~0ULL, 0)->applied_us, 1'000u);
  r.note(42, ~0ULL);
  EXPECT_EQ(r.recent(0, 0), (InputMark{42, ~0ULL}));
}

TEST(LastInput, ProcessWideRecord) {
  note_input(0);
  EXPECT_EQ(recent_input_mark(~0ULL), std::nullopt);
  note_input(1'700'000'000'000'000ULL);
  auto mark = recent_input_mark(60'000'000);
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->viewer_us, 1'700'000'000'000'000ULL);
  EXPECT_LE(mark->applied_us, now_us());
}

}  // namespace
}  // namespace lumaphore::protocol
