// The offering test peer: a live test picture encoded as H.264 and sent
// over the same webrtcbin connection the viewer answers with, plus what the
// tests need of a sender: encoder probes (keyframe requests, access unit
// rewriting), fault injection on the way to the socket and a record of the
// RTCP the answerer sends.

#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video-event.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gst_glue.hpp"
#include "lumaphore/webrtc/answer_sdp.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::webrtc {
namespace {

using namespace gst;
using SendClock = std::chrono::steady_clock;

// Sequence numbers of dropped packets the test peer remembers.
constexpr std::size_t kMaxRecordedDrops = 256;
// The offering test peer numbers its packets for transport-wide feedback
// under this header extension id.
constexpr int kSenderTwccExtensionId = 5;
// Arrival times of receiver reports the test peer remembers.
constexpr std::size_t kMaxRecordedReports = 64;

// What the sending pipeline's probes touch (the stack's threads).
struct SendState {
  std::atomic<std::uint64_t> keyframe_requests{0};
  std::atomic<std::uint64_t> keyframes{0};
  std::atomic<std::uint64_t> dropped{0};
  std::mutex fault_mutex;
  SendFaults faults;
  std::uint64_t media_seen = 0;
  std::deque<std::uint16_t> dropped_sequences;  // the latest, at most kMaxRecordedDrops
  GstBuffer* delayed = nullptr;
  bool reinjecting = false;
  std::uint8_t media_pt = 96;
  std::mutex rtcp_mutex;
  ReceivedRtcp rtcp;
  std::mutex rewrite_mutex;
  std::shared_ptr<const OfferingPeerConnection::AccessUnitRewriter> rewrite;
  // The encoder, without a reference: its pad's probes hold this state.
  GWeakRef encoder;
  // Padding packets after each access unit (the payloader's thread only):
  // how many, how many are owed before the next packet, and how far the
  // payloader's sequence numbers are moved on to make room for them.
  unsigned padding_after_frame = 0;
  unsigned padding_owed = 0;
  std::uint16_t sequence_offset = 0;
  bool inserting_padding = false;
  std::uint32_t last_ssrc = 0;
  std::uint32_t last_timestamp = 0;
  std::uint8_t last_pt = 0;
  std::uint16_t last_sequence = 0;
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;

  SendState() { g_weak_ref_init(&encoder, nullptr); }
  ~SendState() {
    if (delayed != nullptr) gst_buffer_unref(delayed);
    g_weak_ref_clear(&encoder);
  }
  SendState(const SendState&) = delete;
  SendState& operator=(const SendState&) = delete;
};

// Marks the keyframe requests the test peer makes itself from the feedback
// it receives.
constexpr const char* kAnsweredFeedbackField = "lumaphore-answered-feedback";

// Asks the encoder for a keyframe at its next frame.
void request_encoder_keyframe(SendState& state) {
  auto* encoder = static_cast<GstElement*>(g_weak_ref_get(&state.encoder));
  if (encoder == nullptr) return;
  if (GstPad* src = gst_element_get_static_pad(encoder, "src")) {
    GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0);
    gst_structure_set(gst_event_writable_structure(event), kAnsweredFeedbackField, G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_pad_send_event(src, event);
    gst_object_unref(src);
  }
  gst_object_unref(encoder);
}

// Fault injection of the offering test peer, on what goes to the socket.
// `padding_only`: the packet has the padding bit set (the header stays in
// the clear under SRTP), which of the media packets only those of padding
// only have.
bool is_media_packet(GstBuffer* buffer, std::uint8_t media_pt, std::uint16_t* seq, bool* padding_only) {
  std::uint8_t head[4];
  if (gst_buffer_extract(buffer, 0, head, 4) != 4) return false;
  if (head[0] < 128 || head[0] > 191) return false;  // not RTP/RTCP (RFC 7983)
  if (head[1] >= 192 && head[1] <= 223) return false;  // RTCP
  if ((head[1] & 0x7F) != media_pt) return false;      // retransmissions use their own type
  *seq = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  *padding_only = (head[0] & 0x20) != 0;
  return true;
}

GstPadProbeReturn on_transport_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& state = held<SendState>(data);
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) == 0) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstBuffer* reinject = nullptr;
  {
    std::lock_guard lock(state.fault_mutex);
    if (state.reinjecting) return GST_PAD_PROBE_OK;
    if (state.faults.outage) return GST_PAD_PROBE_DROP;
    std::uint16_t seq = 0;
    bool padding_only = false;
    if (!is_media_packet(buffer, state.media_pt, &seq, &padding_only)) return GST_PAD_PROBE_OK;
    if (state.faults.padding_only && !padding_only && state.delayed == nullptr) return GST_PAD_PROBE_OK;
    ++state.media_seen;
    if (state.delayed != nullptr) {
      // The delayed packet goes out after the one that followed it.
      reinject = std::exchange(state.delayed, nullptr);
    } else if (state.faults.drop_every != 0 && state.media_seen % state.faults.drop_every == 0) {
      ++state.dropped;
      if (state.dropped_sequences.size() == kMaxRecordedDrops) state.dropped_sequences.pop_front();
      state.dropped_sequences.push_back(seq);
      return GST_PAD_PROBE_DROP;
    } else if (state.faults.reorder_every != 0 && state.media_seen % state.faults.reorder_every == 0) {
      state.delayed = gst_buffer_ref(buffer);
      return GST_PAD_PROBE_DROP;
    }
  }
  if (reinject != nullptr) {
    // Let the current packet through first, then the delayed one.
    gst_buffer_ref(buffer);
    {
      std::lock_guard lock(state.fault_mutex);
      state.reinjecting = true;
    }
    gst_pad_chain(pad, buffer);
    gst_pad_chain(pad, reinject);
    {
      std::lock_guard lock(state.fault_mutex);
      state.reinjecting = false;
    }
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

// The offering test peer's record of the RTCP the answerer sends (after
// SRTCP): feedback by kind and the receiver reports with their loss counts.
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto& state = held<SendState>(data);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (buffer == nullptr || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  const auto now = SendClock::now();
  std::uint64_t keyframe_wanted = 0;
  std::unique_lock lock(state.rtcp_mutex);
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    switch (gst_rtcp_packet_get_type(&packet)) {
      case GST_RTCP_TYPE_PSFB: {
        const auto fb = gst_rtcp_packet_fb_get_type(&packet);
        if (fb == GST_RTCP_PSFB_TYPE_PLI) ++state.rtcp.picture_loss;
        if (fb == GST_RTCP_PSFB_TYPE_FIR) ++state.rtcp.full_intra;
        if (fb == GST_RTCP_PSFB_TYPE_PLI || fb == GST_RTCP_PSFB_TYPE_FIR) ++keyframe_wanted;
        break;
      }
      case GST_RTCP_TYPE_RTPFB: {
        const auto fb = gst_rtcp_packet_fb_get_type(&packet);
        if (fb == GST_RTCP_RTPFB_TYPE_TWCC) ++state.rtcp.transport_cc;
        if (fb == GST_RTCP_RTPFB_TYPE_NACK) ++state.rtcp.nack;
        break;
      }
      case GST_RTCP_TYPE_RR: {
        const guint blocks = gst_rtcp_packet_get_rb_count(&packet);
        if (blocks == 0) break;
        ++state.rtcp.receiver_reports;
        if (state.rtcp.report_times.size() == kMaxRecordedReports) {
          state.rtcp.report_times.erase(state.rtcp.report_times.begin());
        }
        state.rtcp.report_times.push_back(now);
        for (guint i = 0; i < blocks; ++i) {
          guint32 ssrc = 0, exthighestseq = 0, jitter = 0, lsr = 0, dlsr = 0;
          guint8 fraction = 0;
          gint32 lost = 0;
          gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &exthighestseq, &jitter, &lsr, &dlsr);
          state.rtcp.min_cumulative_lost = std::min(state.rtcp.min_cumulative_lost, std::int64_t{lost});
        }
        break;
      }
      default: break;
    }
  }
  lock.unlock();
  gst_rtcp_buffer_unmap(&rtcp);
  // Every picture-loss indication and full intra request is answered. The
  // RTP session passes one on to the encoder only when the last one it
  // passed on lies two round trips back (as it estimates them from its
  // reports, which early in a session or under load are far too long), so
  // requests would go unanswered; here each one reaches the encoder.
  for (std::uint64_t i = 0; i < keyframe_wanted; ++i) request_encoder_keyframe(state);
}

GstPadProbeReturn on_encoder_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  // The RTP session's own (throttled) requests are left out: the feedback
  // they come from is answered in on_receiving_rtcp.
  const GstStructure* fields = gst_event_get_structure(event);
  if (fields == nullptr || !gst_structure_has_field(fields, kAnsweredFeedbackField)) return GST_PAD_PROBE_DROP;
  ++held<SendState>(data).keyframe_requests;
  // The encoder repeats SPS and PPS in front of every IDR picture; asking for
  // "all headers" as well would make the payloader send them once more in a
  // packet of their own, ending an access unit without a picture.
  GstClockTime running_time = GST_CLOCK_TIME_NONE;
  gboolean all_headers = FALSE;
  guint count = 0;
  if (gst_video_event_parse_upstream_force_key_unit(event, &running_time, &all_headers, &count) && all_headers) {
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = gst_video_event_new_upstream_force_key_unit(running_time, FALSE, count);
  }
  return GST_PAD_PROBE_OK;
}

// How the encoder's pad frames its NAL units: start codes (0), or a length
// of 1 to 4 bytes in front of each ("avc", the size from its codec data);
// nullopt when unknown.
std::optional<std::size_t> nal_length_size(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) return std::nullopt;
  std::optional<std::size_t> size;
  if (gst_caps_get_size(caps) > 0) {
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    const gchar* format = gst_structure_get_string(st, "stream-format");
    if (format != nullptr && std::string_view(format) == "byte-stream") {
      size = 0;
    } else if (format != nullptr && std::string_view(format) == "avc") {
      const GValue* value = gst_structure_get_value(st, "codec_data");
      GstBuffer* config = value != nullptr && G_VALUE_HOLDS(value, GST_TYPE_BUFFER) ? gst_value_get_buffer(value) : nullptr;
      std::uint8_t header[5] = {};
      if (config != nullptr && gst_buffer_extract(config, 0, header, sizeof header) == sizeof header) {
        size = static_cast<std::size_t>(header[4] & 0x03) + 1;
      }
    }
  }
  gst_caps_unref(caps);
  return size;
}

// Length-prefixed NAL units as Annex-B (four-byte start codes); nullopt when
// a length runs past the end.
std::optional<std::vector<std::uint8_t>> to_annex_b(std::span<const std::uint8_t> units, std::size_t length_size) {
  std::vector<std::uint8_t> out;
  out.reserve(units.size() + 16);
  std::size_t at = 0;
  while (at < units.size()) {
    if (units.size() - at < length_size) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < length_size; ++i) length = (length << 8) | units[at + i];
    at += length_size;
    if (length > units.size() - at) return std::nullopt;
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
    out.insert(out.end(), units.begin() + static_cast<std::ptrdiff_t>(at),
               units.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

// Annex-B back to length-prefixed NAL units; nullopt when a unit is too long
// for the length size.
std::optional<std::vector<std::uint8_t>> from_annex_b(std::span<const std::uint8_t> stream, std::size_t length_size) {
  // The starts of the units (just after each 00 00 01) and the ends (before
  // the next start code, without the 00 of a four-byte one).
  std::vector<std::pair<std::size_t, std::size_t>> units;
  for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (!units.empty()) units.back().second = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
      units.emplace_back(i + 3, stream.size());
      i += 2;
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  const std::size_t max_length = length_size >= 4 ? 0xFFFFFFFFu : (std::size_t{1} << (8 * length_size)) - 1;
  for (const auto& [begin, end] : units) {
    const std::size_t length = end - begin;
    if (length > max_length) return std::nullopt;
    for (std::size_t i = length_size; i > 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * (i - 1))));
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(begin),
               stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// The offering test peer's encoded access units, through the rewriter when
// one is set. The rewriter sees Annex-B; length-prefixed units are converted
// there and back.
GstPadProbeReturn on_encoder_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& state = held<SendState>(data);
  std::shared_ptr<const OfferingPeerConnection::AccessUnitRewriter> rewrite;
  {
    std::lock_guard lock(state.rewrite_mutex);
    rewrite = state.rewrite;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer != nullptr && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) ++state.keyframes;
  if (!rewrite || buffer == nullptr) return GST_PAD_PROBE_OK;
  const auto length_size = nal_length_size(pad);
  if (!length_size) return GST_PAD_PROBE_OK;
  std::vector<std::uint8_t> bytes(gst_buffer_get_size(buffer));
  gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  if (*length_size > 0) {
    auto annex_b = to_annex_b(bytes, *length_size);
    if (!annex_b) return GST_PAD_PROBE_OK;
    bytes = std::move(*annex_b);
  }
  if (!(*rewrite)(bytes)) return GST_PAD_PROBE_OK;
  if (*length_size > 0) {
    auto framed = from_annex_b(bytes, *length_size);
    if (!framed) return GST_PAD_PROBE_OK;
    bytes = std::move(*framed);
  }
  GstBuffer* rewritten = gst_buffer_new_memdup(bytes.data(), bytes.size());
  gst_buffer_copy_into(rewritten, buffer,
                       static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                                       GST_BUFFER_COPY_META),
                       0, static_cast<gsize>(-1));
  gst_buffer_unref(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = rewritten;
  return GST_PAD_PROBE_OK;
}


// Bytes of padding in each padding-only packet (the count byte included).
constexpr guint8 kPaddingBytes = 32;

// The stand-in for a packet of padding only, following the last media packet
// in sequence: an empty payload, and no padding yet. The retransmission
// history keeps packets as they pass it, and the stack rebuilds a
// retransmission from the header and the payload only: from a packet with
// the padding bit set it would build one whose bit announces padding that
// is not there, which it then cannot map. So the padding is added after the
// history (pad_placeholders), and a retransmission of one is an empty
// packet, which takes the same place in the sequence.
GstBuffer* padding_placeholder(SendState& state) {
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(0, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp)) {
    gst_rtp_buffer_set_ssrc(&rtp, state.last_ssrc);
    gst_rtp_buffer_set_payload_type(&rtp, state.last_pt);
    gst_rtp_buffer_set_timestamp(&rtp, state.last_timestamp);
    gst_rtp_buffer_set_marker(&rtp, FALSE);
    state.last_sequence = static_cast<std::uint16_t>(state.last_sequence + 1);
    gst_rtp_buffer_set_seq(&rtp, state.last_sequence);
    gst_rtp_buffer_unmap(&rtp);
  }
  GST_BUFFER_PTS(buffer) = state.last_pts;
  return buffer;
}

// The packet of padding only a placeholder stands for (a new buffer), or
// nullptr when `buffer` is no placeholder: a packet of the media payload
// type with an empty payload and no padding. The payloader's packets all
// carry a payload; a retransmission has a payload type of its own.
GstBuffer* padded(GstBuffer* buffer, std::uint8_t media_pt) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return nullptr;
  const bool placeholder = gst_rtp_buffer_get_payload_type(&rtp) == media_pt &&
                           gst_rtp_buffer_get_payload_len(&rtp) == 0 && !gst_rtp_buffer_get_padding(&rtp) &&
                           gst_rtp_buffer_get_csrc_count(&rtp) == 0 && !gst_rtp_buffer_get_extension(&rtp);
  const guint32 ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  const guint32 timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  const guint16 seq = gst_rtp_buffer_get_seq(&rtp);
  const gboolean marker = gst_rtp_buffer_get_marker(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  if (!placeholder) return nullptr;
  GstBuffer* out = gst_rtp_buffer_new_allocate(0, kPaddingBytes, 0);
  GstRTPBuffer padded_rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(out, GST_MAP_WRITE, &padded_rtp)) {
    gst_buffer_unref(out);
    return nullptr;
  }
  gst_rtp_buffer_set_ssrc(&padded_rtp, ssrc);
  gst_rtp_buffer_set_payload_type(&padded_rtp, media_pt);
  gst_rtp_buffer_set_timestamp(&padded_rtp, timestamp);
  gst_rtp_buffer_set_seq(&padded_rtp, seq);
  gst_rtp_buffer_set_marker(&padded_rtp, marker);
  gst_rtp_buffer_unmap(&padded_rtp);
  gst_buffer_copy_into(out, buffer,
                       static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                                       GST_BUFFER_COPY_META),
                       0, static_cast<gsize>(-1));
  return out;
}

// Past the retransmission history (the RTP session's output): each
// placeholder becomes the packet of padding only it stands for.
GstPadProbeReturn pad_placeholders(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const std::uint8_t media_pt = held<SendState>(data).media_pt;
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      GstBuffer* out = padded(gst_buffer_list_get(list, i), media_pt);
      if (out == nullptr) continue;
      list = gst_buffer_list_make_writable(list);
      GST_PAD_PROBE_INFO_DATA(info) = list;
      gst_buffer_list_remove(list, i, 1);
      gst_buffer_list_insert(list, static_cast<gint>(i), out);
    }
    return GST_PAD_PROBE_OK;
  }
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) == 0) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GstBuffer* out = padded(buffer, media_pt)) {
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = out;
  }
  return GST_PAD_PROBE_OK;
}

void on_session_pad(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || std::string_view(GST_PAD_NAME(pad)) != "send_rtp_src") return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    pad_placeholders, hold(*static_cast<std::shared_ptr<SendState>*>(data)),
                    release_notify<SendState>);
}

// Moves one payloaded packet's sequence number on by the padding sent so
// far and notes what the padding after it copies; true when it ends an
// access unit.
bool renumber(SendState& state, GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return false;
  state.last_sequence = static_cast<std::uint16_t>(gst_rtp_buffer_get_seq(&rtp) + state.sequence_offset);
  gst_rtp_buffer_set_seq(&rtp, state.last_sequence);
  state.last_ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  state.last_pt = gst_rtp_buffer_get_payload_type(&rtp);
  state.last_timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  const bool marker = gst_rtp_buffer_get_marker(&rtp) != FALSE;
  gst_rtp_buffer_unmap(&rtp);
  state.last_pts = GST_BUFFER_PTS(buffer);
  return marker;
}

// The payloader's packets with padding-only packets (placeholders for them)
// after each access unit, sent in front of the next packet, numbered right
// after the unit's last.
GstPadProbeReturn on_payloader_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& state = held<SendState>(data);
  if (state.inserting_padding) return GST_PAD_PROBE_OK;
  const auto owe_padding = [&](bool marker) {
    if (marker) {
      state.padding_owed = state.padding_after_frame;
      state.sequence_offset = static_cast<std::uint16_t>(state.sequence_offset + state.padding_after_frame);
    }
  };
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      for (; state.padding_owed > 0; --state.padding_owed) gst_buffer_list_insert(list, static_cast<gint>(i++), padding_placeholder(state));
      GstBuffer* buffer = gst_buffer_list_get_writable(list, i);
      owe_padding(renumber(state, buffer));
    }
    return GST_PAD_PROBE_OK;
  }
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) == 0) return GST_PAD_PROBE_OK;
  if (state.padding_owed > 0) {
    state.inserting_padding = true;
    for (; state.padding_owed > 0; --state.padding_owed) gst_pad_push(pad, padding_placeholder(state));
    state.inserting_padding = false;
  }
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  owe_padding(renumber(state, buffer));
  return GST_PAD_PROBE_OK;
}

void on_sender_element(const std::shared_ptr<SendState>& state, std::string_view factory, GstElement* element) {
  if (factory == "rtpsession") {
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    if (session != nullptr) {
      connect(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), state);
      g_object_unref(session);
    }
    if (state->padding_after_frame > 0) {
      // Its output pad comes with the sending stream, as a rule after this.
      connect(element, "pad-added", G_CALLBACK(on_session_pad), state);
      if (GstPad* src = gst_element_get_static_pad(element, "send_rtp_src")) {
        auto held_state = state;
        on_session_pad(element, src, &held_state);
        gst_object_unref(src);
      }
    }
  } else if (factory == "nicesink") {
    if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
      gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, on_transport_output, hold(state), release_notify<SendState>);
      gst_object_unref(sink);
    }
  }
}

void add_encoder_probes(const std::shared_ptr<SendState>& state, GstElement* pipeline) {
  if (GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder")) {
    GstPad* src = gst_element_get_static_pad(encoder, "src");
    g_weak_ref_set(&state->encoder, encoder);
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_encoder_event, hold(state), release_notify<SendState>);
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_encoder_output, hold(state), release_notify<SendState>);
    gst_object_unref(src);
    gst_object_unref(encoder);
  }
  if (state->padding_after_frame == 0) return;
  if (GstElement* payloader = gst_bin_get_by_name(GST_BIN(pipeline), "payloader")) {
    GstPad* src = gst_element_get_static_pad(payloader, "src");
    gst_pad_add_probe(src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_payloader_output, hold(state), release_notify<SendState>);
    gst_object_unref(src);
    gst_object_unref(payloader);
  }
}

class GstOfferingPeer final : public OfferingPeerConnection {
 public:
  GstOfferingPeer(std::shared_ptr<SendingConnection> connection, std::shared_ptr<SendState> state)
      : connection_(std::move(connection)), state_(std::move(state)) {}

  // ---- PeerConnection ----
  void set_remote_offer(std::string sdp, std::function<void(Result<void, Error>)> done) override {
    connection_->set_remote_offer(std::move(sdp), std::move(done));
  }
  void create_answer(std::function<void(Result<std::string, Error>)> done) override {
    connection_->create_answer(std::move(done));
  }
  void set_local_answer(std::string sdp, std::function<void(Result<void, Error>)> done) override {
    connection_->set_local_answer(std::move(sdp), std::move(done));
  }
  std::optional<std::string> local_description() const override { return connection_->local_description(); }
  void add_remote_candidate(IceCandidate candidate, std::function<void(Result<void, Error>)> done) override {
    connection_->add_remote_candidate(std::move(candidate), std::move(done));
  }
  PeerConnectionState connection_state() const noexcept override { return connection_->connection_state(); }
  IceConnectionState ice_connection_state() const noexcept override { return connection_->ice_connection_state(); }
  IceGatheringState ice_gathering_state() const noexcept override { return connection_->ice_gathering_state(); }
  void on_local_candidate(std::function<void(std::optional<IceCandidate>)> handler) override {
    connection_->on_local_candidate(std::move(handler));
  }
  void on_gathering_state(std::function<void(IceGatheringState)> handler) override {
    connection_->on_gathering_state(std::move(handler));
  }
  void on_connection_state(std::function<void(PeerConnectionState)> handler) override {
    connection_->on_connection_state(std::move(handler));
  }
  void on_ice_connection_state(std::function<void(IceConnectionState)> handler) override {
    connection_->on_ice_connection_state(std::move(handler));
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    connection_->on_data_channel(std::move(handler));
  }
  void on_video_packets(std::function<void(RtpPacket)> packet, std::function<void()> closed) override {
    connection_->on_video_packets(std::move(packet), std::move(closed));
  }
  Result<void, Error> request_keyframe() override { return connection_->request_keyframe(); }
  void get_stats(std::function<void(StatsReport)> done) override { connection_->get_stats(std::move(done)); }
  void close(std::function<void()> done) override { connection_->close(std::move(done)); }

  // ---- OfferingPeerConnection ----
  std::shared_ptr<DataChannel> create_data_channel(const std::string& label, DataChannelInit init) override {
    return connection_->create_data_channel(label, init);
  }
  void create_offer(std::function<void(Result<std::string, Error>)> done) override {
    connection_->create_offer(std::move(done));
  }
  void set_local_offer(std::string sdp, std::function<void(Result<void, Error>)> done) override {
    connection_->set_local_offer(std::move(sdp), std::move(done));
  }
  void set_remote_answer(std::string sdp, std::function<void(Result<void, Error>)> done) override {
    connection_->set_remote_answer(std::move(sdp), std::move(done));
  }
  std::uint64_t encoder_keyframe_requests() const noexcept override { return state_->keyframe_requests.load(); }
  std::uint64_t encoder_keyframes() const noexcept override { return state_->keyframes.load(); }
  std::uint64_t dropped_packets() const noexcept override { return state_->dropped.load(); }
  ReceivedRtcp received_rtcp() const override {
    std::lock_guard lock(state_->rtcp_mutex);
    return state_->rtcp;
  }
  std::vector<std::uint16_t> dropped_sequences() const override {
    std::lock_guard lock(state_->fault_mutex);
    return {state_->dropped_sequences.begin(), state_->dropped_sequences.end()};
  }
  void set_faults(SendFaults faults) override {
    std::lock_guard lock(state_->fault_mutex);
    state_->faults = faults;
  }
  void set_access_unit_rewriter(AccessUnitRewriter rewrite) override {
    auto shared = rewrite ? std::make_shared<const AccessUnitRewriter>(std::move(rewrite)) : nullptr;
    std::lock_guard lock(state_->rewrite_mutex);
    state_->rewrite = std::move(shared);
  }
  Result<void, Error> set_picture_size(int width, int height) override {
    GstElement* size = connection_->find_element("size");
    if (size == nullptr) return Err(Error("the sending pipeline has no picture size"));
    GstCaps* current = nullptr;
    g_object_get(size, "caps", &current, nullptr);
    GstCaps* caps = current != nullptr ? gst_caps_copy(current) : gst_caps_new_empty_simple("video/x-raw");
    if (current != nullptr) gst_caps_unref(current);
    gst_caps_set_simple(caps, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
    g_object_set(size, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_object_unref(size);
    return {};
  }

 private:
  std::shared_ptr<SendingConnection> connection_;
  std::shared_ptr<SendState> state_;
};

// ---- the full-motion picture ----

// Pictures of the moving zone plate drawn once and then sent in a cycle:
// each differs from the one before everywhere, and a frame costs the
// sender nothing but the encoder. Enough for a varied stream, few enough
// to keep the memory small (16 1080p pictures: 50 MB).
constexpr int kFullMotionPictures = 16;
// Drawing them takes well under a second; a stack too busy for this many
// seconds gets the plain moving zone plate.
constexpr GstClockTime kFullMotionDrawLimit = 20 * GST_SECOND;

class FullMotionCycle {
 public:
  explicit FullMotionCycle(std::vector<GstBuffer*> pictures) : pictures_(std::move(pictures)) {}
  ~FullMotionCycle() {
    for (GstBuffer* b : pictures_) gst_buffer_unref(b);
  }
  FullMotionCycle(const FullMotionCycle&) = delete;
  FullMotionCycle& operator=(const FullMotionCycle&) = delete;

  // The next picture in place of `frame` (same timing), sharing its memory
  // with the drawn one: a writer further on gets a copy of its own.
  GstBuffer* next_for(GstBuffer* frame) {
    GstBuffer* out = gst_buffer_copy(pictures_[next_]);
    next_ = (next_ + 1) % pictures_.size();
    GST_BUFFER_PTS(out) = GST_BUFFER_PTS(frame);
    GST_BUFFER_DTS(out) = GST_BUFFER_DTS(frame);
    GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(frame);
    GST_BUFFER_OFFSET(out) = GST_BUFFER_OFFSET(frame);
    GST_BUFFER_OFFSET_END(out) = GST_BUFFER_OFFSET_END(frame);
    return out;
  }

 private:
  std::vector<GstBuffer*> pictures_;
  std::size_t next_ = 0;  // the pacing source's streaming thread only
};

void keep_drawn_picture(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
  static_cast<std::vector<GstBuffer*>*>(data)->push_back(gst_buffer_ref(buffer));
}

// Draws the cycle's pictures at `width` x `height` in I420; null when that
// fails.
std::shared_ptr<FullMotionCycle> draw_full_motion(int width, int height) {
  const std::string launch = fmt::format(
      "videotestsrc num-buffers={} pattern=zone-plate kx2=20 ky2=20 kt=1 ! "
      "video/x-raw,format=I420,width={},height={},framerate=60/1 ! fakesink name=drawn signal-handoffs=true sync=false",
      kFullMotionPictures, width, height);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  if (pipeline == nullptr) return nullptr;
  std::vector<GstBuffer*> pictures;
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "drawn")) {
    g_signal_connect(sink, "handoff", G_CALLBACK(keep_drawn_picture), &pictures);
    gst_object_unref(sink);
  }
  bool ended = false;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, kFullMotionDrawLimit,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ended = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr) gst_message_unref(message);
    gst_object_unref(bus);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!ended || pictures.size() != static_cast<std::size_t>(kFullMotionPictures)) {
    for (GstBuffer* b : pictures) gst_buffer_unref(b);
    return nullptr;
  }
  return std::make_shared<FullMotionCycle>(std::move(pictures));
}

GstPadProbeReturn on_paced_frame(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* frame = GST_PAD_PROBE_INFO_BUFFER(info);
  GST_PAD_PROBE_INFO_DATA(info) = held<FullMotionCycle>(data).next_for(frame);
  gst_buffer_unref(frame);
  return GST_PAD_PROBE_OK;
}

// The cycle's pictures replace the pacing source's frames.
void play_full_motion(const std::shared_ptr<FullMotionCycle>& cycle, GstElement* pipeline) {
  GstElement* pacer = gst_bin_get_by_name(GST_BIN(pipeline), "pacer");
  if (pacer == nullptr) return;
  if (GstPad* src = gst_element_get_static_pad(pacer, "src")) {
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_paced_frame, hold(cycle), release_notify<FullMotionCycle>);
    gst_object_unref(src);
  }
  gst_object_unref(pacer);
}

}  // namespace

Result<std::shared_ptr<OfferingPeerConnection>, Error> create_offering_peer_connection(
    boost::asio::any_io_executor executor, const PeerConnectionConfig& config, const SenderOptions& sender) {
  LUMAPHORE_TRY_VOID(prepare_stack());
  // A picture that changes everywhere in every frame: drawing the moving
  // zone plate costs most of a core per 1080p60 stream, more than the
  // encoder, and a host that cannot keep the rate measures nothing. So a
  // few of its pictures are drawn once and cycled: a live black source
  // (nearly free) sets the pace, a probe puts the next picture in place of
  // each of its frames, and the scaler (idle at the drawn size) follows a
  // later change of the picture size. Should the drawing fail, the zone
  // plate is drawn live at half the width and height and scaled up.
  std::shared_ptr<FullMotionCycle> cycle;
  const int drawn_width = std::max(2, sender.width & ~1);
  const int drawn_height = std::max(2, sender.height & ~1);
  if (sender.full_motion) cycle = draw_full_motion(drawn_width, drawn_height);
  std::string source = "videotestsrc is-live=true pattern=ball ! ";
  if (cycle) {
    source = fmt::format(
        "videotestsrc name=pacer is-live=true pattern=black ! "
        "video/x-raw,format=I420,width={},height={},framerate={}/1 ! videoscale ! ",
        drawn_width, drawn_height, sender.framerate);
  } else if (sender.full_motion) {
    source = fmt::format(
        "videotestsrc is-live=true pattern=zone-plate kx2=20 ky2=20 kt=1 ! "
        "video/x-raw,format=I420,width={},height={},framerate={}/1 ! queue max-size-buffers=2 ! videoscale ! ",
        std::max(2, (sender.width / 2) & ~1), std::max(2, (sender.height / 2) & ~1), sender.framerate);
  }
  const std::string launch = fmt::format(
      "webrtcbin name=webrtc "
      "{}capsfilter name=size caps=video/x-raw,width={},height={},framerate={}/1 ! "
      "{}videoconvert ! "
      "x264enc name=encoder tune=zerolatency speed-preset=ultrafast bitrate={} key-int-max={} ! "
      "video/x-h264,profile=constrained-baseline ! rtph264pay name=payloader config-interval=-1 pt=96 aggregate-mode=zero-latency ! "
      "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
      "extmap-{}=(string)\"{}\" ! webrtc.",
      source, sender.width, sender.height, sender.framerate,
      sender.full_motion ? "queue max-size-buffers=2 ! " : "", sender.bitrate_kbps, sender.keyframe_interval,
      kSenderTwccExtensionId, kTransportWideCcUri);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (pipeline == nullptr) return Err(error_text(error, "could not build the sending pipeline"));
  if (error != nullptr) g_error_free(error);
  auto state = std::make_shared<SendState>();
  state->padding_after_frame = sender.padding_after_frame;
  SendingPipeline sending;
  sending.pipeline = pipeline;
  sending.on_element = [state](std::string_view factory, GstElement* element) {
    on_sender_element(state, factory, element);
  };
  sending.before_play = [state, cycle](GstElement* p) {
    add_encoder_probes(state, p);
    if (cycle) play_full_motion(cycle, p);
  };
  LUMAPHORE_TRY(auto connection, create_sending_connection(std::move(executor), config, std::move(sending)));
  return std::shared_ptr<OfferingPeerConnection>(std::make_shared<GstOfferingPeer>(std::move(connection), std::move(state)));
}

}  // namespace lumaphore::webrtc
