/*
 * Carries input timestamps inside an H.264 stream so that latency can be measured, and summarises
 * the samples. latency_sei_nal packs a marker into an SEI NAL unit, insert_before_first_slice
 * places it in an access unit, and find_latency_sei reads it back. The last input is kept in one
 * process-wide record, written by note_input and read by recent_input_mark, both on the clock of
 * now_us.
 */
#include "lumaphore/protocol/latency.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "lumaphore/protocol/annexb.hpp"

namespace lumaphore::protocol {

namespace {

constexpr std::size_t kSeiBodyBytes = 32;    // type, size, payload, stop byte
constexpr std::size_t kMarkerPrefix = 2 + kLatencyPayloadSize;  // type, size, payload
constexpr std::size_t kTagOffset = 2;
constexpr std::size_t kVersionOffset = kTagOffset + 16;
constexpr std::size_t kViewerOffset = kVersionOffset + 1;
constexpr std::size_t kHostOffset = kViewerOffset + 8;
static_assert(kHostOffset + 4 == kMarkerPrefix);
static_assert(kLatencyTag.size() == 16);

constexpr std::uint8_t kNalSei = 6;
constexpr bool is_slice(std::uint8_t nal_header) {
  const std::uint8_t type = nal_header & 0x1F;
  return type == 1 || type == 5;
}

// Reads a marker from the bytes of an SEI NAL unit after its header, undoing
// emulation prevention on the fly: only the first 31 unescaped bytes matter.
std::optional<LatencyMarker> parse_marker(const std::uint8_t* body, std::size_t size) noexcept {
  // Escaping only adds bytes, so a body shorter than the unescaped marker cannot hold one.
  if (size < kMarkerPrefix || body[0] != kSeiUserDataUnregistered || body[1] != kLatencyPayloadSize)
    return std::nullopt;
  std::uint8_t raw[kMarkerPrefix];
  std::size_t k = 0;
  int zeros = 0;
  for (std::size_t i = 0; i < size && k < kMarkerPrefix; ++i) {
    const std::uint8_t b = body[i];
    // After two zeros a 03 is an inserted byte and is dropped: 00 00 03 01 yields 00 00 01. The
    // zero count restarts, as it does in the writer.
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    raw[k++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (k < kMarkerPrefix) return std::nullopt;
  if (std::memcmp(raw + kTagOffset, kLatencyTag.data(), kLatencyTag.size()) != 0) return std::nullopt;
  if (raw[kVersionOffset] != kLatencyVersion) return std::nullopt;
  LatencyMarker m;
  for (std::size_t j = 0; j < 8; ++j) m.viewer_us = (m.viewer_us << 8) | raw[kViewerOffset + j];
  for (std::size_t j = 0; j < 4; ++j) m.host_us = (m.host_us << 8) | raw[kHostOffset + j];
  return m;
}

void put_be(std::uint8_t* p, std::uint64_t v, std::size_t bytes) {
  for (std::size_t j = 0; j < bytes; ++j) p[j] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - j)));
}

// constinit guarantees static initialisation, so the record is usable even from other static
// constructors.
constinit LastInputRecord g_last_input;

}  // namespace

// Counts from the first call in this process, so values from two processes have no common origin.
std::uint64_t now_us() noexcept {
  static const auto origin = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - origin;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Sorts the caller's samples in place. With four samples the median rank is 0.5 * 3 = 1.5, rounded
// to index 2, and the 95th percentile is 2.85, rounded to index 3.
Percentiles percentiles_ms(std::span<std::uint64_t> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const double last = static_cast<double>(samples.size() - 1);
  auto at = [&](double q) {
    // std::round takes exact halves away from zero.
    const auto index = static_cast<std::size_t>(std::round(q * last));
    return static_cast<double>(samples[std::min(index, samples.size() - 1)]) / 1000.0;
  };
  return {at(0.5), at(0.95)};
}

Bytes latency_sei_nal(LatencyMarker marker) {
  std::uint8_t body[kSeiBodyBytes];
  body[0] = kSeiUserDataUnregistered;
  body[1] = kLatencyPayloadSize;
  std::memcpy(body + kTagOffset, kLatencyTag.data(), kLatencyTag.size());
  body[kVersionOffset] = kLatencyVersion;
  put_be(body + kViewerOffset, marker.viewer_us, 8);
  put_be(body + kHostOffset, marker.host_us, 4);
  body[kSeiBodyBytes - 1] = 0x80;  // RBSP stop bit and alignment

  Bytes out;
  // Start code and header take 5 bytes, and escaping adds at most one byte for every two of the
  // body.
  out.reserve(5 + kSeiBodyBytes + kSeiBodyBytes / 2);
  out.insert(out.end(), {0x00, 0x00, 0x00, 0x01, kNalSei});
  int zeros = 0;
  for (std::uint8_t b : body) {
    // Two zeros followed by a byte below 4 could pass for a start code or an escape, so 00 00 01
    // goes out as 00 00 03 01.
    if (zeros == 2 && b < 4) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::optional<LatencyMarker> find_latency_sei(ByteView access_unit) noexcept {
  const std::uint8_t* data = access_unit.data();
  const std::size_t n = access_unit.size();
  std::size_t sc = find_start_code(access_unit, 0);
  while (sc + 3 < n) {
    const std::uint8_t header = data[sc + 3];
    // The marker is inserted ahead of the first slice, so the search can stop here and skip the
    // picture data.
    if (is_slice(header)) return std::nullopt;
    // Resume at the header byte: a header of 00 may begin the next start code.
    const std::size_t next = find_start_code(access_unit, sc + 3);
    if ((header & 0x1F) == kNalSei) {
      const std::size_t body = sc + 4;
      std::size_t end = next;
      if (next < n && next > body && data[next - 1] == 0) --end;  // four-byte start code
      if (end > body) {
        if (auto m = parse_marker(data + body, end - body)) return m;
      }
    }
    sc = next;
  }
  return std::nullopt;
}

void insert_before_first_slice(Bytes& access_unit, ByteView nal) {
  const std::uint8_t* data = access_unit.data();
  const std::size_t n = access_unit.size();
  // Without a slice the NAL unit is appended at the end.
  std::size_t at = n;
  for (std::size_t sc = find_start_code(access_unit, 0); sc + 3 < n; sc = find_start_code(access_unit, sc + 3)) {
    if (is_slice(data[sc + 3])) {
      // Steps back over the extra zero of a four-byte start code, so that the new unit does not
      // split it.
      at = (sc > 0 && data[sc - 1] == 0) ? sc - 1 : sc;
      break;
    }
  }
  access_unit.insert(access_unit.begin() + static_cast<std::ptrdiff_t>(at), nal.begin(), nal.end());
}

void LastInputRecord::note(std::uint64_t viewer_us, std::uint64_t applied_us) noexcept {
  if (viewer_us == 0) return;
  // The applied time goes first and the viewer time is published with release order. A reader that
  // acquires this viewer time therefore sees its applied time or a later one. Zero is reserved for
  // "no input yet".
  applied_us_.store(applied_us, std::memory_order_relaxed);
  viewer_us_.store(viewer_us, std::memory_order_release);
}

std::optional<InputMark> LastInputRecord::recent(std::uint64_t max_age_us,
                                                 std::uint64_t now) const noexcept {
  const std::uint64_t viewer = viewer_us_.load(std::memory_order_acquire);
  if (viewer == 0) return std::nullopt;
  const std::uint64_t applied = applied_us_.load(std::memory_order_relaxed);
  // Another thread may note an input after the caller read its clock. Treating that age as 0 keeps
  // the unsigned subtraction from wrapping: now 100 and applied 105 give 0.
  const std::uint64_t age = now > applied ? now - applied : 0;
  if (age > max_age_us) return std::nullopt;
  return InputMark{viewer, applied};
}

void note_input(std::uint64_t viewer_us) noexcept {
  if (viewer_us == 0) return;
  g_last_input.note(viewer_us, now_us());
}

std::optional<InputMark> recent_input_mark(std::uint64_t max_age_us) noexcept {
  return g_last_input.recent(max_age_us, now_us());
}

}  // namespace lumaphore::protocol
