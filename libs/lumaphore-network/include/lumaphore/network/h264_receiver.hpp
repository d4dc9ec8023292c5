#pragma once

// H.264 over RTP (RFC 6184, non-interleaved mode) to Annex-B access units:
// a depacketizer for single NAL unit, STAP-A and FU-A payloads, and the
// receiver around it that puts packets back in sequence order, gives gaps up,
// waits for a keyframe after a loss and paces keyframe requests.
//
// A picture starts only at an IDR access unit whose decoder can know its
// parameter sets: the receiver keeps the latest SPS and PPS of each id and
// puts the pair an IDR unit refers to (its slice header names the PPS, the
// PPS names the SPS) in front of it when the unit does not carry them. An
// IDR whose sets were not heard (the stream joined after a sender that sends
// them once, or after the packet that carried them) is skipped like any unit
// before the first keyframe, and a keyframe is asked for.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumaphore/base/result.hpp"

namespace lumaphore::network {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Largest NAL unit and access unit accepted from the sender; a larger one is
// treated like a broken payload.
inline constexpr std::size_t kMaxAccessUnitBytes = 16 * 1024 * 1024;
// Largest sequence or picture parameter set kept to lead later keyframes (a
// decoder's configuration record has 16-bit lengths for them); a larger one
// is not kept, and the older one of its type and id is forgotten.
inline constexpr std::size_t kMaxParameterSetBytes = 0xFFFF;
// Ids a stream may give its parameter sets (seq_parameter_set_id 0..31,
// pic_parameter_set_id 0..255); a set with another id is not kept.
inline constexpr std::size_t kSeqParameterSetIds = 32;
inline constexpr std::size_t kPicParameterSetIds = 256;
// All the parameter sets kept at once, in bytes; past it the ones stored
// longest ago are forgotten first. Room for several sets of the largest size.
inline constexpr std::size_t kMaxKeptParameterSetBytes = 4 * (kMaxParameterSetBytes + 4);

struct DepacketizeError {
  enum class Kind {
    Empty,            // zero-length payload
    Truncated,        // shorter than its packet type needs
    UnsupportedType,  // STAP-B, MTAP, FU-B or a reserved type
    BadAggregate,     // STAP-A unit length zero or past the end
    FragmentWithoutStart,
    FragmentUnfinished,  // a new unit began before the FU-A end fragment
    BadFragment,         // FU-A header with both start and end bits
    TooLarge,
  };
  Kind kind = Kind::Empty;
  std::uint8_t nal_type = 0;
  bool operator==(const DepacketizeError&) const = default;
  std::string to_string() const;
};

class H264Depacketizer {
 public:
  // Appends every complete NAL unit of `payload`, each after the start code
  // 00 00 00 01, to `out`. FU-A fragments are kept until the end fragment,
  // which appends the whole unit. On error nothing is appended and the
  // depacketizer should be reset.
  Result<void, DepacketizeError> push(ByteSpan payload, Bytes& out);
  // Drops a partly received FU-A unit.
  void reset() noexcept;
  bool in_fragment() const noexcept { return in_fragment_; }

 private:
  Bytes fragment_;  // NAL header + fragments so far
  bool in_fragment_ = false;
};

// True when some 00 00 01 start code with a NAL header after it introduces
// an IDR slice (5) or a sequence parameter set (7).
bool is_keyframe(ByteSpan annex_b) noexcept;

// The id of a parameter set, given as its NAL unit from the header byte on:
// the seq_parameter_set_id of an SPS, the pic_parameter_set_id of a PPS.
// Nothing for another NAL unit, or when the id cannot be read or lies
// outside its range.
std::optional<std::uint8_t> parameter_set_id(ByteSpan nal) noexcept;

// NAL units with 32-bit big-endian length prefixes to Annex-B; an unchanged
// copy when the input is not exactly a sequence of such units.
Bytes avcc_to_annex_b(ByteSpan input);

class H264Receiver {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;
  using AccessUnits = std::vector<Bytes>;

  static constexpr std::chrono::milliseconds kGapTimeout{120};
  // A gap is given up when more packets than this wait behind it.
  static constexpr std::size_t kMaxHeldPackets = 2048;
  static constexpr std::chrono::milliseconds kInitialKeyframeBackoff{500};
  static constexpr std::chrono::milliseconds kMaxKeyframeBackoff{2000};

  struct Counters {
    std::uint64_t frames = 0;
    std::uint64_t losses = 0;
    std::uint64_t gaps_recovered = 0;
    std::uint64_t frames_skipped = 0;
    std::uint64_t keyframe_requests = 0;
    bool operator==(const Counters&) const = default;
  };

  H264Receiver() = default;
  // How long a gap may wait for its retransmission before it is given up.
  explicit H264Receiver(std::chrono::milliseconds gap_timeout) : gap_timeout_(gap_timeout) {}

  // Feeds one RTP packet. `payload` is borrowed; when the packet must wait
  // for a missing one, the receiver keeps `owner` (which must keep the bytes
  // alive) or, without an owner, a copy.
  AccessUnits push(std::uint16_t seq, bool marker, ByteSpan payload, Instant now,
                   std::shared_ptr<const void> owner = nullptr);
  // Gives an expired gap up.
  AccessUnits poll(Instant now);
  std::optional<Instant> gap_deadline() const noexcept;
  // True when a keyframe request should be sent now; granting one counts it
  // and moves the back-off on. At the start of the stream, none is due while
  // its first access unit arrives intact, for at most the first back-off
  // step after the first packet.
  bool keyframe_request_due(Instant now);
  // Waits for a keyframe again and grants the next request at once.
  void force_keyframe_wait() noexcept;

  const Counters& counters() const noexcept { return counters_; }
  // The counters, all set back to zero at once.
  Counters take_counters() noexcept;
  bool waiting_for_keyframe() const noexcept { return waiting_for_keyframe_; }

 private:
  struct Held {
    std::shared_ptr<const void> owner;
    ByteSpan payload;
    bool marker = false;
  };

  void assemble(ByteSpan payload, bool marker, AccessUnits& out);
  void drain_held(Instant now, AccessUnits& out);
  void skip_gap(Instant now, AccessUnits& out);
  void drop_access_unit() noexcept;
  // A parameter set kept to lead later keyframes.
  struct KeptSet {
    Bytes nal;  // after its start code; empty while none is known
    std::uint8_t sps_id = 0;  // of a PPS: the SPS it refers to
    std::uint64_t stored = 0;  // when it was stored, in stores so far
  };

  // Keeps the parameter sets of a finished access unit.
  void keep_parameter_sets(const Bytes& unit);
  void keep(KeptSet& slot, const std::uint8_t* nal, std::size_t size, std::uint8_t sps_id);
  void forget(KeptSet& slot) noexcept;
  // `unit` with the parameter sets its IDR slice refers to in front when it
  // does not carry them; false when it needs them and they are not known (or
  // its slice header cannot be read).
  bool lead_with_parameter_sets(Bytes& unit);

  H264Depacketizer depacketizer_;
  Bytes access_unit_;
  // One bit per NAL unit type in `access_unit_`.
  std::uint32_t unit_types_ = 0;
  // The latest SPS and PPS heard of each id.
  std::array<KeptSet, kSeqParameterSetIds> sps_;
  std::array<KeptSet, kPicParameterSetIds> pps_;
  std::size_t kept_bytes_ = 0;
  std::uint64_t stores_ = 0;
  std::map<std::uint16_t, Held> held_;
  std::optional<std::uint16_t> expected_seq_;
  std::optional<Instant> gap_since_;
  bool discard_until_marker_ = false;
  bool waiting_for_keyframe_ = true;
  // When the first packet arrived.
  std::optional<Instant> first_heard_;
  // Nothing so far says the stream's first keyframe is missing: no loss, no
  // skipped access unit, no forced wait.
  bool start_intact_ = true;
  // An access unit has been handed out.
  bool handed_out_ = false;
  std::optional<Instant> last_keyframe_request_;
  std::chrono::milliseconds gap_timeout_ = kGapTimeout;
  std::chrono::milliseconds keyframe_backoff_ = kInitialKeyframeBackoff;
  Counters counters_;
};

}  // namespace lumaphore::network
