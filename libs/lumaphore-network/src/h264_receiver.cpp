#include "lumaphore/network/h264_receiver.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "lumaphore/protocol/annexb.hpp"
#include "media_log.hpp"

namespace lumaphore::network {

spdlog::logger& media_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("lumaphore_network::media")) return existing;
    return spdlog::default_logger()->clone("lumaphore_network::media");
  }();
  return *logger;
}

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;
constexpr std::size_t kStapLengthBytes = 2;

using Error = DepacketizeError;
using Kind = DepacketizeError::Kind;

Err<DepacketizeError> fail(Kind kind, std::uint8_t type = 0) { return Err<DepacketizeError>{DepacketizeError{kind, type}}; }

void append(Bytes& out, const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); }

}  // namespace

std::string DepacketizeError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "empty RTP payload";
    case Kind::Truncated: return fmt::format("payload too short for NAL unit type {}", nal_type);
    case Kind::UnsupportedType: return fmt::format("unsupported NAL unit type {}", nal_type);
    case Kind::BadAggregate: return "STAP-A unit length out of bounds";
    case Kind::FragmentWithoutStart: return "FU-A fragment without start";
    case Kind::FragmentUnfinished: return "FU-A unit not finished";
    case Kind::BadFragment: return "FU-A header with start and end bits";
    case Kind::TooLarge: return fmt::format("NAL unit exceeds {} bytes", kMaxAccessUnitBytes);
  }
  return "depacketize error";
}

// ---- depacketizer ------------------------------------------------------------

Result<void, DepacketizeError> H264Depacketizer::push(ByteSpan payload, Bytes& out) {
  if (payload.empty()) return fail(Kind::Empty);
  const std::uint8_t header = payload[0];
  const std::uint8_t type = header & 0x1F;

  if (type == kFuA) {
    if (payload.size() < 3) return fail(Kind::Truncated, type);  // indicator, header, at least one byte
    const std::uint8_t fu = payload[1];
    const bool start = (fu & 0x80) != 0;
    const bool end = (fu & 0x40) != 0;
    const ByteSpan data = payload.subspan(2);
    if (start && end) return fail(Kind::BadFragment, type);
    if (start) {
      if (in_fragment_) return fail(Kind::FragmentUnfinished, type);
      fragment_.clear();
      fragment_.insert(fragment_.end(), std::begin(kStartCode), std::end(kStartCode));
      fragment_.push_back(static_cast<std::uint8_t>((header & 0xE0) | (fu & 0x1F)));
      in_fragment_ = true;
    } else if (!in_fragment_) {
      return fail(Kind::FragmentWithoutStart, type);
    }
    if (fragment_.size() + data.size() > kMaxAccessUnitBytes) return fail(Kind::TooLarge, type);
    append(fragment_, data.data(), data.size());
    if (end) {
      if (out.empty()) {
        out.swap(fragment_);  // no copy when the unit starts the output
      } else {
        append(out, fragment_.data(), fragment_.size());
      }
      fragment_.clear();
      in_fragment_ = false;
    }
    return {};
  }

  if (in_fragment_) return fail(Kind::FragmentUnfinished, type);

  if (type >= 1 && type <= 23) {
    if (payload.size() > kMaxAccessUnitBytes) return fail(Kind::TooLarge, type);
    append(out, kStartCode, sizeof kStartCode);
    append(out, payload.data(), payload.size());
    return {};
  }

  if (type == kStapA) {
    // Validate every unit before appending anything.
    std::size_t pos = 1;
    std::size_t units = 0;
    if (payload.size() < 1 + kStapLengthBytes + 1) return fail(Kind::Truncated, type);
    while (pos < payload.size()) {
      if (pos + kStapLengthBytes > payload.size()) return fail(Kind::BadAggregate, type);
      const std::size_t size = (std::size_t{payload[pos]} << 8) | payload[pos + 1];
      pos += kStapLengthBytes;
      if (size == 0 || pos + size > payload.size()) return fail(Kind::BadAggregate, type);
      pos += size;
      ++units;
    }
    out.reserve(out.size() + payload.size() + units * 2);
    pos = 1;
    while (pos < payload.size()) {
      const std::size_t size = (std::size_t{payload[pos]} << 8) | payload[pos + 1];
      pos += kStapLengthBytes;
      append(out, kStartCode, sizeof kStartCode);
      append(out, payload.data() + pos, size);
      pos += size;
    }
    return {};
  }

  return fail(Kind::UnsupportedType, type);
}

void H264Depacketizer::reset() noexcept {
  fragment_.clear();
  in_fragment_ = false;
}

// ---- helpers ---------------------------------------------------------------------

bool is_keyframe(ByteSpan b) noexcept {
  const protocol::ByteView data(b.data(), b.size());
  for (std::size_t at = protocol::find_start_code(data); at + 4 <= b.size();
       at = protocol::find_start_code(data, at + 1)) {
    const std::uint8_t type = b[at + 3] & 0x1F;
    if (type == 5 || type == 7) return true;
  }
  return false;
}

Bytes avcc_to_annex_b(ByteSpan input) {
  Bytes out;
  out.reserve(input.size() + 16);
  std::size_t pos = 0;
  std::size_t units = 0;
  while (input.size() - pos >= 4) {
    const std::size_t n = (std::size_t{input[pos]} << 24) | (std::size_t{input[pos + 1]} << 16) |
                          (std::size_t{input[pos + 2]} << 8) | input[pos + 3];
    if (n == 0 || n > input.size() - pos - 4) break;
    append(out, kStartCode, sizeof kStartCode);
    append(out, input.data() + pos + 4, n);
    pos += 4 + n;
    ++units;
  }
  if (pos == input.size() && units > 0) return out;
  return Bytes(input.begin(), input.end());
}

// ---- receiver ----------------------------------------------------------------------

namespace {
// Forward distance of `seq` from `from`, read as a signed 16-bit number.
std::int16_t seq_delta(std::uint16_t seq, std::uint16_t from) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - from));
}

constexpr std::uint8_t kIdrSlice = 5;
constexpr std::uint8_t kSeqParameterSet = 7;
constexpr std::uint8_t kPicParameterSet = 8;

constexpr std::uint32_t type_bit(std::uint8_t type) noexcept { return std::uint32_t{1} << (type & 0x1F); }
// Coded slices, types 1 to 5.
constexpr std::uint32_t kSliceTypes = 0x3E;

// Reads the bits of a NAL unit's payload (after its header byte) as the
// decoder does: the emulation-prevention byte of every 00 00 03 is dropped.
class RbspReader {
 public:
  RbspReader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  std::optional<std::uint32_t> bits(unsigned count) noexcept {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (left_ == 0 && !next_byte()) return std::nullopt;
      --left_;
      value = (value << 1) | ((byte_ >> left_) & 1u);
    }
    return value;
  }

  // An unsigned Exp-Golomb code, ue(v).
  std::optional<std::uint32_t> ue() noexcept {
    unsigned zeros = 0;
    for (;;) {
      const auto bit = bits(1);
      if (!bit) return std::nullopt;
      if (*bit == 1) break;
      if (++zeros > kMaxLeadingZeros) return std::nullopt;
    }
    const auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return ((std::uint32_t{1} << zeros) - 1) + *rest;
  }

 private:
  // ue(v) values of H.264 fit 32 bits.
  static constexpr unsigned kMaxLeadingZeros = 31;

  bool next_byte() noexcept {
    if (pos_ < size_ && zeros_ >= 2 && data_[pos_] == 3) {
      ++pos_;
      zeros_ = 0;
    }
    if (pos_ >= size_) return false;
    byte_ = data_[pos_++];
    zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
    left_ = 8;
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  unsigned zeros_ = 0;  // zero bytes just read
  std::uint8_t byte_ = 0;
  unsigned left_ = 0;  // bits of byte_ not read yet
};

// One NAL unit of an Annex-B buffer: [begin, end) from its header byte on.
struct NalUnit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint8_t type = 0;
  const std::uint8_t* payload(const Bytes& unit) const noexcept { return unit.data() + begin + 1; }
  std::size_t payload_size() const noexcept { return end - begin - 1; }
};

// The NAL units of `unit` in order, up to and including the first coded slice.
std::vector<NalUnit> units_to_first_slice(const Bytes& unit) {
  std::vector<NalUnit> nals;
  const protocol::ByteView data(unit.data(), unit.size());
  std::size_t at = protocol::find_start_code(data);
  while (at + 3 < unit.size()) {
    const std::size_t begin = at + 3;
    at = protocol::find_start_code(data, begin);
    std::size_t end = at;
    while (end > begin + 1 && unit[end - 1] == 0) --end;  // the next start code's leading zero, trailing zeros
    const auto type = static_cast<std::uint8_t>(unit[begin] & 0x1F);
    nals.push_back(NalUnit{begin, end, type});
    if (type >= 1 && type <= kIdrSlice) break;
  }
  return nals;
}

// seq_parameter_set_id of an SPS: after profile_idc, the constraint flags and level_idc.
std::optional<std::uint8_t> sps_id_of(const std::uint8_t* payload, std::size_t size) noexcept {
  RbspReader r(payload, size);
  if (!r.bits(24)) return std::nullopt;
  const auto id = r.ue();
  if (!id || *id >= kSeqParameterSetIds) return std::nullopt;
  return static_cast<std::uint8_t>(*id);
}

struct PpsIds {
  std::uint8_t pps = 0;
  std::uint8_t sps = 0;
};
// pic_parameter_set_id and seq_parameter_set_id, the first fields of a PPS.
std::optional<PpsIds> pps_ids_of(const std::uint8_t* payload, std::size_t size) noexcept {
  RbspReader r(payload, size);
  const auto pps = r.ue();
  const auto sps = pps ? r.ue() : std::nullopt;
  if (!sps || *pps >= kPicParameterSetIds || *sps >= kSeqParameterSetIds) return std::nullopt;
  return PpsIds{static_cast<std::uint8_t>(*pps), static_cast<std::uint8_t>(*sps)};
}

// pic_parameter_set_id of a slice: after first_mb_in_slice and slice_type.
std::optional<std::uint8_t> slice_pps_id_of(const std::uint8_t* payload, std::size_t size) noexcept {
  RbspReader r(payload, size);
  if (!r.ue() || !r.ue()) return std::nullopt;
  const auto id = r.ue();
  if (!id || *id >= kPicParameterSetIds) return std::nullopt;
  return static_cast<std::uint8_t>(*id);
}

// The NAL unit types a payload the depacketizer accepted begins or carries
// (an FU-A fragment names its unit's type in its start fragment only).
std::uint32_t payload_nal_types(ByteSpan payload) noexcept {
  if (payload.empty()) return 0;
  const std::uint8_t type = payload[0] & 0x1F;
  if (type == kFuA) return payload.size() >= 2 && (payload[1] & 0x80) != 0 ? type_bit(payload[1]) : 0;
  if (type != kStapA) return type_bit(type);
  std::uint32_t types = 0;
  std::size_t pos = 1;
  while (pos + kStapLengthBytes < payload.size()) {
    const std::size_t size = (std::size_t{payload[pos]} << 8) | payload[pos + 1];
    pos += kStapLengthBytes;
    if (size == 0) break;
    types |= type_bit(payload[pos]);
    pos += size;
  }
  return types;
}
}  // namespace

std::optional<std::uint8_t> parameter_set_id(ByteSpan nal) noexcept {
  if (nal.empty()) return std::nullopt;
  const std::uint8_t type = nal[0] & 0x1F;
  if (type == kSeqParameterSet) return sps_id_of(nal.data() + 1, nal.size() - 1);
  if (type == kPicParameterSet) {
    const auto ids = pps_ids_of(nal.data() + 1, nal.size() - 1);
    if (ids) return ids->pps;
  }
  return std::nullopt;
}

H264Receiver::AccessUnits H264Receiver::push(std::uint16_t seq, bool marker, ByteSpan payload, Instant now,
                                             std::shared_ptr<const void> owner) {
  AccessUnits out;
  if (!expected_seq_) {
    first_heard_ = now;
    expected_seq_ = static_cast<std::uint16_t>(seq + 1);
    assemble(payload, marker, out);
    return out;
  }
  const std::int16_t d = seq_delta(seq, *expected_seq_);
  if (d < 0) return out;  // late or duplicate
  if (d == 0) {
    if (gap_since_) ++counters_.gaps_recovered;
    expected_seq_ = static_cast<std::uint16_t>(seq + 1);
    assemble(payload, marker, out);
    drain_held(now, out);
    return out;
  }
  if (!owner) {
    auto copy = std::make_shared<const Bytes>(payload.begin(), payload.end());
    payload = ByteSpan(copy->data(), copy->size());
    owner = std::move(copy);
  }
  held_.insert_or_assign(seq, Held{std::move(owner), payload, marker});
  if (!gap_since_) gap_since_ = now;
  if (now - *gap_since_ >= gap_timeout_ || held_.size() > kMaxHeldPackets) skip_gap(now, out);
  return out;
}

H264Receiver::AccessUnits H264Receiver::poll(Instant now) {
  AccessUnits out;
  if (gap_since_ && now - *gap_since_ >= gap_timeout_) skip_gap(now, out);
  return out;
}

std::optional<H264Receiver::Instant> H264Receiver::gap_deadline() const noexcept {
  if (!gap_since_) return std::nullopt;
  return *gap_since_ + gap_timeout_;
}

void H264Receiver::drain_held(Instant now, AccessUnits& out) {
  for (auto it = held_.find(*expected_seq_); it != held_.end(); it = held_.find(*expected_seq_)) {
    Held h = std::move(it->second);
    held_.erase(it);
    expected_seq_ = static_cast<std::uint16_t>(*expected_seq_ + 1);
    assemble(h.payload, h.marker, out);
  }
  if (held_.empty()) {
    gap_since_.reset();
  } else if (!gap_since_) {
    gap_since_ = now;
  }
}

void H264Receiver::skip_gap(Instant now, AccessUnits& out) {
  if (!expected_seq_) return;
  if (held_.empty()) {
    gap_since_.reset();
    return;
  }
  const std::uint16_t from = *expected_seq_;
  std::uint16_t nearest = held_.begin()->first;
  for (const auto& [seq, held] : held_) {
    if (static_cast<std::uint16_t>(seq - from) < static_cast<std::uint16_t>(nearest - from)) nearest = seq;
  }
  expected_seq_ = nearest;
  ++counters_.losses;
  drop_access_unit();
  gap_since_.reset();
  drain_held(now, out);
}

void H264Receiver::drop_access_unit() noexcept {
  access_unit_.clear();
  unit_types_ = 0;
  depacketizer_.reset();
  discard_until_marker_ = true;
  waiting_for_keyframe_ = true;
  start_intact_ = false;
}

void H264Receiver::assemble(ByteSpan payload, bool marker, AccessUnits& out) {
  if (discard_until_marker_) {
    if (marker) discard_until_marker_ = false;
    return;
  }
  // A packet of padding only (a sender probing the link's capacity sends
  // them between frames) carries no NAL unit: it only takes its place in
  // the sequence, and its marker bit ends the access unit as any other's.
  if (!payload.empty()) {
    if (access_unit_.size() + payload.size() > kMaxAccessUnitBytes) {
      media_log().debug("depacketize skipped: access unit exceeds {} bytes", kMaxAccessUnitBytes);
      ++counters_.losses;
      drop_access_unit();
      if (marker) discard_until_marker_ = false;
      return;
    }
    if (auto r = depacketizer_.push(payload, access_unit_); !r) {
      // Before the first picture, a fragment without its start is where the
      // stream was joined, inside an access unit whose beginning went by
      // before anyone listened: nothing of the stream was lost, the unit is
      // only skipped like any other before the first keyframe.
      if (!handed_out_ && r.error().kind == DepacketizeError::Kind::FragmentWithoutStart) {
        media_log().debug("joined the stream inside an access unit: skipped");
        ++counters_.frames_skipped;
      } else {
        media_log().debug("depacketize skipped: {}", r.error().to_string());
        ++counters_.losses;
      }
      drop_access_unit();
      if (marker) discard_until_marker_ = false;
      return;
    }
    unit_types_ |= payload_nal_types(payload);
  }
  if (!marker) return;
  const std::uint32_t types = std::exchange(unit_types_, 0);
  if (access_unit_.empty()) return;

  Bytes unit;
  unit.swap(access_unit_);
  const auto skip = [&] {
    ++counters_.frames_skipped;
    start_intact_ = false;
    unit.clear();
    unit.swap(access_unit_);  // keep the buffer's capacity
  };
  if ((types & (type_bit(kSeqParameterSet) | type_bit(kPicParameterSet))) != 0) keep_parameter_sets(unit);
  const bool keyframe = (types & type_bit(kIdrSlice)) != 0;
  if (keyframe && !lead_with_parameter_sets(unit)) {
    // A decoder could not read this keyframe's slices, so no picture can
    // start with it, nor go on after it: wait for one that can be read.
    if (!waiting_for_keyframe_) {
      waiting_for_keyframe_ = true;
      last_keyframe_request_.reset();
      keyframe_backoff_ = kInitialKeyframeBackoff;
    }
    skip();
    return;
  }
  if (waiting_for_keyframe_) {
    if (!keyframe) {
      // A unit without slices (parameter sets sent on their own, kept above
      // for the IDR that follows them) is no picture; one with slices before
      // the keyframe is skipped.
      if ((types & kSliceTypes) == 0) {
        unit.clear();
        unit.swap(access_unit_);
        return;
      }
      skip();
      return;
    }
    waiting_for_keyframe_ = false;
    last_keyframe_request_.reset();
    keyframe_backoff_ = kInitialKeyframeBackoff;
  }
  ++counters_.frames;
  handed_out_ = true;
  access_unit_.reserve(unit.size());
  out.push_back(std::move(unit));
}

void H264Receiver::keep_parameter_sets(const Bytes& unit) {
  for (const NalUnit& nal : units_to_first_slice(unit)) {
    if (nal.type == kSeqParameterSet) {
      const auto id = sps_id_of(nal.payload(unit), nal.payload_size());
      if (!id) {
        media_log().debug("SPS without a valid seq_parameter_set_id: not kept");
        continue;
      }
      if (nal.end - nal.begin > kMaxParameterSetBytes) {
        forget(sps_[*id]);  // the older one no longer describes the stream
        continue;
      }
      keep(sps_[*id], unit.data() + nal.begin, nal.end - nal.begin, 0);
    } else if (nal.type == kPicParameterSet) {
      const auto ids = pps_ids_of(nal.payload(unit), nal.payload_size());
      if (!ids) {
        media_log().debug("PPS without valid parameter set ids: not kept");
        continue;
      }
      if (nal.end - nal.begin > kMaxParameterSetBytes) {
        forget(pps_[ids->pps]);
        continue;
      }
      keep(pps_[ids->pps], unit.data() + nal.begin, nal.end - nal.begin, ids->sps);
    }
  }
}

void H264Receiver::keep(KeptSet& slot, const std::uint8_t* nal, std::size_t size, std::uint8_t sps_id) {
  forget(slot);
  const std::size_t bytes = sizeof kStartCode + size;
  while (kept_bytes_ + bytes > kMaxKeptParameterSetBytes) {
    KeptSet* oldest = nullptr;
    const auto older = [&](std::span<KeptSet> sets) {
      for (KeptSet& k : sets) {
        if (!k.nal.empty() && (!oldest || k.stored < oldest->stored)) oldest = &k;
      }
    };
    older(sps_);
    older(pps_);
    if (!oldest) break;
    forget(*oldest);
  }
  slot.nal.assign(std::begin(kStartCode), std::end(kStartCode));
  slot.nal.insert(slot.nal.end(), nal, nal + size);
  slot.sps_id = sps_id;
  slot.stored = ++stores_;
  kept_bytes_ += slot.nal.size();
}

void H264Receiver::forget(KeptSet& slot) noexcept {
  kept_bytes_ -= slot.nal.size();
  slot.nal = Bytes{};
}

bool H264Receiver::lead_with_parameter_sets(Bytes& unit) {
  const std::vector<NalUnit> nals = units_to_first_slice(unit);
  if (nals.empty() || nals.back().type != kIdrSlice) {
    media_log().debug("keyframe whose first slice is no IDR slice: skipped");
    return false;
  }
  const NalUnit& slice = nals.back();
  const auto pps_id = slice_pps_id_of(slice.payload(unit), slice.payload_size());
  if (!pps_id) {
    media_log().debug("keyframe with an unreadable slice header: skipped");
    return false;
  }
  // The sets the unit carries itself (just kept, unless too large to keep).
  std::optional<std::uint8_t> sps_id;
  bool has_pps = false;
  for (const NalUnit& nal : nals) {
    if (nal.type != kPicParameterSet) continue;
    const auto ids = pps_ids_of(nal.payload(unit), nal.payload_size());
    if (ids && ids->pps == *pps_id) {
      has_pps = true;
      sps_id = ids->sps;
    }
  }
  const KeptSet& pps = pps_[*pps_id];
  if (!sps_id && !pps.nal.empty()) sps_id = pps.sps_id;
  if (!sps_id) {
    media_log().debug("keyframe refers to PPS {}, not heard: skipped", *pps_id);
    return false;
  }
  const bool has_sps = std::any_of(nals.begin(), nals.end(), [&](const NalUnit& nal) {
    return nal.type == kSeqParameterSet && sps_id_of(nal.payload(unit), nal.payload_size()) == sps_id;
  });
  if (has_sps && has_pps) return true;
  const KeptSet& sps = sps_[*sps_id];
  if (sps.nal.empty() || pps.nal.empty()) {
    media_log().debug("keyframe refers to SPS {} and PPS {}, not both heard: skipped", *sps_id, *pps_id);
    return false;
  }
  Bytes led;
  led.reserve(sps.nal.size() + pps.nal.size() + unit.size());
  led.insert(led.end(), sps.nal.begin(), sps.nal.end());
  led.insert(led.end(), pps.nal.begin(), pps.nal.end());
  led.insert(led.end(), unit.begin(), unit.end());
  unit.swap(led);
  return true;
}

bool H264Receiver::keyframe_request_due(Instant now) {
  if (!waiting_for_keyframe_) return false;
  // Every stream begins with a keyframe. While nothing has been heard, or
  // the stream's first access unit is still coming in from its beginning,
  // that keyframe is on its way: a request would only make the sender
  // encode a second one. Asked all the same once the start takes as long as
  // the first back-off step.
  if (start_intact_ && (!first_heard_ || now - *first_heard_ < kInitialKeyframeBackoff)) return false;
  if (last_keyframe_request_) {
    if (now - *last_keyframe_request_ < keyframe_backoff_) return false;
    keyframe_backoff_ = std::min(keyframe_backoff_ * 2, kMaxKeyframeBackoff);
  }
  last_keyframe_request_ = now;
  ++counters_.keyframe_requests;
  return true;
}

void H264Receiver::force_keyframe_wait() noexcept {
  waiting_for_keyframe_ = true;
  start_intact_ = false;
  last_keyframe_request_.reset();
  keyframe_backoff_ = kInitialKeyframeBackoff;
}

H264Receiver::Counters H264Receiver::take_counters() noexcept {
  Counters c = counters_;
  counters_ = Counters{};
  return c;
}

}  // namespace lumaphore::network
