/*
 * Takes H.264 access units from a queue one at a time and submits each to a decoder session, whose
 * callback publishes the pictures. queue_for_decode runs on the caller's thread, while run or step
 * passes a frame to process, which sorts out what may be decoded and leaves the rest to
 * decode_locked. Each submitted frame leaves an in-flight entry, which on_output finds again by
 * frame index to record its timing. Errors travel back as text and end in restart, which drops the
 * decoder and waits for a keyframe. queue_mutex_ guards the queue and decoder_mutex_ the decoder
 * slot; the two are not held together.
 */
#include "media/decode_pipeline.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "lumaphore/network/h264_receiver.hpp"

namespace lumaphore::engine::media {

namespace {

constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalDelimiter = 9;

// The type is the low five bits of the first byte, so 0x67 gives 7. An empty unit gives 0, which
// matches none of the constants above.
std::uint8_t nal_type(ByteView unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

bool starts_with_start_code(ByteView b) {
  return (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) ||
         (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1);
}

// The step names of the error texts.
const char* step_name(vd::Step step) {
  switch (step) {
    case vd::Step::create_format: return "decoder configuration from the parameter sets";
    case vd::Step::create_session: return "decoder creation";
    case vd::Step::create_block: return "sample memory allocation";
    case vd::Step::fill_block: return "sample copy";
    case vd::Step::create_sample: return "sample creation";
    case vd::Step::decode_frame: return "frame decode";
    case vd::Step::wait_frames: return "waiting for decoded frames";
  }
  return "decode";
}

std::string step_error(vd::Step step, vd::Status status) { return fmt::format("{}: {}", step_name(step), status); }

// Zero and negative durations give 0, so the cast to unsigned cannot wrap; fractions are cut, so
// 1500 ns gives 1.
std::uint64_t micros(std::chrono::steady_clock::duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

// ---- NAL units ----

std::vector<ByteView> split_nal_units(ByteView au) {
  std::vector<ByteView> units;
  if (au.size() < 4) return units;
  if (starts_with_start_code(au)) {
    // The largest size_t means that no start code has been seen yet, so no unit is open.
    std::size_t start = std::numeric_limits<std::size_t>::max();
    std::size_t i = 0;
    while (i + 3 <= au.size()) {
      std::size_t code = 0;
      // The 4-byte form is tried first, so that its leading zero is not left on the end of the
      // preceding unit. For 00 00 00 01 67 AA 00 00 01 68, the first code opens a unit at 4, the
      // code at 6 closes it as 67 AA, and the last unit is 68.
      if (i + 4 <= au.size() && au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) {
        code = 4;
      } else if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
        code = 3;
      }
      if (code == 0) {
        ++i;
        continue;
      }
      // Two start codes in a row leave i equal to start, and no empty unit is added.
      if (start != std::numeric_limits<std::size_t>::max() && i > start) units.push_back(au.subspan(start, i - start));
      i += code;
      start = i;
    }
    // A start code at the very end leaves start equal to the size, so it adds no empty unit
    // either.
    if (start < au.size()) units.push_back(au.subspan(start));
    return units;
  }
  std::size_t offset = 0;
  // offset never passes the size, so the subtraction cannot wrap; fewer than four bytes left
  // cannot hold a length.
  while (au.size() - offset >= 4) {
    const std::uint32_t length = static_cast<std::uint32_t>(au[offset]) << 24 |
                                 static_cast<std::uint32_t>(au[offset + 1]) << 16 |
                                 static_cast<std::uint32_t>(au[offset + 2]) << 8 | au[offset + 3];
    // A zero length, or one beyond the remaining bytes, ends the walk but keeps the units found so
    // far. Comparing with the remainder avoids an overflowing sum.
    if (length == 0 || length > au.size() - offset - 4) break;
    units.push_back(au.subspan(offset + 4, length));
    offset += 4 + length;
  }
  return units;
}

std::string nal_types_text(ByteView au) {
  std::string out = "[";
  bool first = true;
  for (std::size_t i = 0; i + 4 <= au.size(); ++i) {
    // A 4-byte start code matches from its second zero; the loop bound guarantees that the type
    // byte after the code exists.
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (!first) out += ", ";
      first = false;
      out += std::to_string(au[i + 3] & 0x1F);
    }
  }
  out += "]";
  return out;
}

// ---- callback state ----

void CallbackState::push(InFlight entry) {
  std::lock_guard lock(mutex_);
  // Bounds the list when callbacks fail to come. A frame whose entry was pushed out still gets its
  // picture published, only without timing.
  if (in_flight_.size() >= kMaxInFlight) in_flight_.pop_front();
  in_flight_.push_back(std::move(entry));
}

std::optional<InFlight> CallbackState::take(std::uint64_t frame_index) {
  std::lock_guard lock(mutex_);
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (it->frame_index == frame_index) {
      InFlight found = std::move(*it);
      in_flight_.erase(it);
      return found;
    }
  }
  return std::nullopt;
}

void CallbackState::clear() {
  std::lock_guard lock(mutex_);
  in_flight_.clear();
}

std::size_t CallbackState::size() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

void CallbackState::on_output(std::uint64_t frame_index, vd::Status status, const PixelBuffer& picture) {
  std::optional<InFlight> entry;
  // Submitted frames are numbered from 1, so 0 has no entry to look for. The entry is removed
  // before the status is examined, so failed and dropped frames do not linger in the list.
  if (frame_index != 0) entry = take(frame_index);
  if (status != 0) {
    // Kept for decode_locked, which collects it after submitting a frame; a later error overwrites
    // one not yet collected.
    last_error.store(status);
    return;  // the entry's completion is dropped
  }
  if (!picture) return;  // the decoder dropped the frame
  // Without an entry the picture is still published below, but no latency or timing is recorded
  // for it.
  if (entry) {
    last_latency_us.store(micros(hooks_.now() - entry->submitted));
    hooks_.decoded(entry->completion.arrival, entry->completion.dequeued);
    if (entry->completion.marker) hooks_.record_latency(entry->completion.marker->viewer_us, entry->completion.marker->host_us);
  }
  hooks_.publish(picture);  // one reference of the sink's own
}

// ---- decoder ----

bool ParameterSets::complete() const {
  const auto any = [](const auto& sets) {
    return std::any_of(sets.begin(), sets.end(), [](const auto& set) { return set.has_value(); });
  };
  return any(sps) && any(pps);
}

void ParameterSets::all_handed() {
  const auto hand = [](auto& sets) {
    for (auto& set : sets) {
      if (set) set->handed = true;
    }
  };
  hand(sps);
  hand(pps);
}

// The session goes first, so that no callback is still running when the entries are cleared.
// Calling this again without a session is harmless, which the destructor relies on after an
// explicit teardown.
void H264Decoder::end_session() {
  if (session) {
    session->invalidate();
    session.reset();
  }
  format.reset();
  if (callback_state) callback_state->clear();
}

void H264Decoder::teardown() {
  end_session();
  parameter_sets = {};
}

// ---- pipeline ----

DecodePipeline::DecodePipeline(PipelineHooks hooks, bool own_thread)
    : hooks_(std::move(hooks)), own_thread_(own_thread), last_decoded_(hooks_.state->frames_decoded.load()) {}

DecodePipeline::~DecodePipeline() {
  {
    // Setting the flag under the lock keeps the thread from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  // The thread is joined before the decoder is dropped; a frame in progress finishes, and those
  // still queued are not decoded.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(decoder_mutex_);
  decoder_.reset();
}

void DecodePipeline::queue_for_decode(std::uint64_t generation, ByteView access_unit) {
  if (own_thread_) {
    std::call_once(thread_started_, [this] { thread_ = std::thread([this] { run(); }); });
  }
  auto& state = *hooks_.state;
  state.frames_received.fetch_add(1);
  // The copy and the arrival time are made before taking the lock, so a large unit does not hold
  // up the decode thread.
  QueuedFrame frame{Bytes(access_unit.begin(), access_unit.end()), hooks_.now(), generation};
  {
    std::lock_guard lock(queue_mutex_);
    // With 256 frames waiting, the next one drops all 256 and then waits alone.
    if (queue_.size() >= kMaxQueuedFrames) {
      // The decoder is stalled far behind: what waits is dropped and the
      // decode thread restarts at the next keyframe.
      const auto dropped = queue_.size();
      queue_.clear();
      state.decode_backlog.fetch_sub(dropped);
      overflow_drops_.fetch_add(dropped);
      overflow_unreported_ += dropped;
      // Only a flag is set here, because the restart changes state that belongs to the decode
      // thread; process acts on it with the next frame.
      overflowed_.store(true);
    }
    // Counted before the frame can be taken, so the subtraction in process cannot bring the
    // backlog below zero.
    state.decode_backlog.fetch_add(1);
    queue_.push_back(std::move(frame));
  }
  queue_cv_.notify_one();
}

bool DecodePipeline::step() {
  QueuedFrame frame;
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return false;
    frame = std::move(queue_.front());
    queue_.pop_front();
  }
  // The queue lock is released by now, so new frames can be queued while this one decodes.
  process(std::move(frame));
  return true;
}

void DecodePipeline::run() {
  pthread_setname_np(pthread_self(), "lumaphore-video");  // "lumaphore-video-decode", cut to 15 bytes
  for (;;) {
    QueuedFrame frame;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over waiting frames.
      if (stopping_) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    process(std::move(frame));
  }
}

// Must be called without decoder_mutex_, which it takes itself. Dropping the decoder also forgets
// the parameter sets, so the stream has to give them again before a new session can be made.
void DecodePipeline::restart(const std::string& reason) {
  ++restarts_;
  // Restarts 1 to 20 are logged, then 100, 200 and so on.
  if (restarts_ <= kRestartsLogged || restarts_ % 100 == 0) {
    hooks_.log_warn(fmt::format("video decoder restart #{}: {}", restarts_, reason));
  }
  {
    std::lock_guard lock(decoder_mutex_);
    decoder_.reset();
  }
  waiting_for_keyframe_ = true;
  hooks_.request_keyframe();
}

void DecodePipeline::drop_decoder() {
  // Waits for a frame being decoded to finish. The decode thread's own state, such as
  // waiting_for_keyframe_, stays as it is.
  std::lock_guard lock(decoder_mutex_);
  decoder_.reset();
}

std::size_t DecodePipeline::in_flight() const {
  std::lock_guard lock(decoder_mutex_);
  return decoder_ && decoder_->callback_state ? decoder_->callback_state->size() : 0;
}

std::optional<std::uint64_t> DecodePipeline::frame_index() const {
  std::lock_guard lock(decoder_mutex_);
  if (!decoder_) return std::nullopt;
  return decoder_->frame_index;
}

void DecodePipeline::process(QueuedFrame frame) {
  auto& state = *hooks_.state;
  // fetch_sub answers the count before the subtraction, so this is the number of frames behind
  // this one: a backlog of 17 gives 16, which reaches kFramesBehindLimit.
  const std::uint64_t queued = state.decode_backlog.fetch_sub(1) - 1;

  if (overflowed_.exchange(false)) {
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(queue_mutex_);
      dropped = std::exchange(overflow_unreported_, 0);
    }
    restart(fmt::format("decode queue full, {} frames dropped", dropped));
  }
  // A frame of a session that has ended is not decoded into the next one's picture.
  if (frame.generation != state.session_generation()) {
    ++stale_drops_;
    return;
  }
  // Tested after the generation, so a stale frame does not use up the viewer's request.
  if (state.reset_decoder.exchange(false)) restart("requested by the viewer");
  // Not tested while waiting for a keyframe; otherwise each frame of a long backlog would restart
  // the decoder again as it drains.
  if (!waiting_for_keyframe_ && queued >= kFramesBehindLimit) restart(fmt::format("{} frames behind", queued));

  const ByteView au(frame.bytes);
  // A restart just above also leads here, so the same frame can resume decoding if it is a
  // keyframe itself.
  if (waiting_for_keyframe_) {
    if (!network::is_keyframe(au)) return;
    waiting_for_keyframe_ = false;
    no_picture_count_ = 0;
  }
  const bool keyframe = network::is_keyframe(au);
  if (keyframe) {
    // This count only serves the error text below; it stops at its maximum instead of wrapping.
    frames_since_keyframe_ = 0;
  } else if (frames_since_keyframe_ < std::numeric_limits<std::uint32_t>::max()) {
    ++frames_since_keyframe_;
  }

  Completion completion{protocol::find_latency_sei(au), frame.arrival, hooks_.now()};
  std::optional<std::string> error;
  {
    std::lock_guard lock(decoder_mutex_);
    // Again under the decoder's lock: a stop that raised the generation after
    // the check above has dropped the decoder (or waits for this lock to), so
    // this frame must not build a new one and put up a picture after it.
    if (frame.generation != state.session_generation()) {
      ++stale_drops_;
      return;
    }
    error = decode_locked(frame, std::move(completion));
    // This is the latency of the latest picture that came out, which in asynchronous mode may
    // belong to an earlier frame.
    if (!error && decoder_ && decoder_->callback_state) {
      state.set_decode_latency_us(decoder_->callback_state->last_latency_us.load());
    }
  }
  // Handled after the lock's scope has closed, because restart takes the same mutex.
  if (error) {
    restart(fmt::format("decode failed: {} ({} frames after the keyframe, {} bytes, NAL types {}, {} queued)", *error,
                        frames_since_keyframe_, frame.bytes.size(), nal_types_text(au), queued));
    return;
  }
  check_stall();
}

void DecodePipeline::check_stall() {
  const auto decoded = hooks_.state->frames_decoded.load();
  // Any change of the counter is progress, whichever frame it came from, so asynchronous pictures
  // may lag behind their frames.
  if (decoded != last_decoded_) {
    last_decoded_ = decoded;
    no_picture_count_ = 0;
    return;
  }
  if (no_picture_count_ < std::numeric_limits<std::uint32_t>::max()) ++no_picture_count_;
  // The 30th frame in a row without progress restarts, including frames that found no session to
  // decode them. The count is zeroed in process when the next keyframe is accepted; until then
  // frames return before this check.
  if (no_picture_count_ >= kNoPictureLimit) restart("no pictures from the decoder");
}

// The caller holds decoder_mutex_. An empty answer means either that the frame was submitted or
// that there was nothing to submit.
std::optional<std::string> DecodePipeline::decode_locked(const QueuedFrame& frame, Completion completion) {
  if (!decoder_) {
    const char* value = hooks_.getenv("LUMAPHORE_ASYNC_DECODE");
    // Only the exact value "0" selects synchronous decoding. The variable is read anew for each
    // decoder, so a change takes effect after a restart.
    const bool asynchronous = !(value != nullptr && std::strcmp(value, "0") == 0);
    auto& d = decoder_.emplace();
    d.asynchronous = asynchronous;
    d.callback_state = std::make_shared<CallbackState>(hooks_);
    hooks_.log_info(fmt::format("video decode: {}", asynchronous ? "asynchronous" : "synchronous"));
  }
  H264Decoder& d = *decoder_;

  const auto units = split_nal_units(frame.bytes);
  // The unit's parameter sets, each under its id. One that gives a kept id
  // other bytes configures the stream anew (a new picture size, say) and
  // takes a new session; one of a new id is only added (a stream may take
  // turns between its sets).
  bool replaced = false;
  for (const auto& u : units) {
    const auto t = nal_type(u);
    if (t != kNalSps && t != kNalPps) continue;
    const auto id = network::parameter_set_id(u);
    if (!id || u.size() > network::kMaxParameterSetBytes) continue;  // no decoder could take it
    auto& kept = t == kNalSps ? d.parameter_sets.sps[*id] : d.parameter_sets.pps[*id];
    // A repeat of the same bytes keeps its handed mark, so streams that resend their sets do not
    // cause new sessions.
    if (kept && std::equal(kept->bytes.begin(), kept->bytes.end(), u.begin(), u.end())) continue;
    replaced = replaced || kept.has_value();
    kept = ParameterSets::Set{Bytes(u.begin(), u.end()), false};
  }
  // Without a session there is nothing to replace, and the new bytes simply go into the next
  // format.
  if (replaced && d.session) {
    // Pictures already submitted under the old parameter sets still come
    // out (a size change mid-stream loses none); then the old session goes.
    d.session->wait_for_pending();
    d.end_session();
  }
  if (!d.session && d.parameter_sets.complete()) {
    std::vector<ByteView> sps;
    std::vector<ByteView> pps;
    for (const auto& set : d.parameter_sets.sps) {
      if (set) sps.emplace_back(set->bytes);
    }
    for (const auto& set : d.parameter_sets.pps) {
      if (set) pps.emplace_back(set->bytes);
    }
    auto format = hooks_.backend->create_format(sps, pps);
    if (!format.ok()) return step_error(vd::Step::create_format, format.error());
    // The callback holds its own share of the state, so the state lives as long as the callback
    // does.
    auto reference = d.callback_state;
    auto session = hooks_.backend->create_session(
        *format, d.asynchronous ? vd::Mode::asynchronous : vd::Mode::synchronous,
        [reference](std::uint64_t index, vd::Status status, const PixelBuffer& picture) {
          reference->on_output(index, status, picture);
        });
    if (!session.ok()) return step_error(vd::Step::create_session, session.error());
    // Stored only once both exist, so a failure above leaves neither behind.
    d.format = std::move(*format);
    d.session = std::move(*session);
    d.parameter_sets.all_handed();
    hooks_.log_info(fmt::format("H264Decoder initialized ({})", hooks_.backend->name()));
  }
  if (!d.session) return std::nullopt;  // nothing to decode with yet

  // Writes a unit behind its 4-byte big-endian length, whichever form it arrived in: 300 bytes get
  // the prefix 00 00 01 2C.
  const auto append = [](Bytes& out, ByteView u) {
    const auto n = static_cast<std::uint32_t>(u.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  };
  Bytes sample;
  // Sets the session does not have yet lead the slices, every SPS before
  // the PPS that may name it.
  const auto hand = [&](auto& sets) {
    for (auto& set : sets) {
      if (set && !set->handed) append(sample, set->bytes);
    }
  };
  hand(d.parameter_sets.sps);
  hand(d.parameter_sets.pps);
  // Marks where the parameter sets end, to tell below whether anything follows them.
  const std::size_t ahead = sample.size();
  for (const auto& u : units) {
    const auto t = nal_type(u);
    // Parameter sets are already in the format or at the head of the sample, and delimiters are
    // left out.
    if (t == kNalSps || t == kNalPps || t == kNalDelimiter) continue;
    append(sample, u);
  }
  if (sample.size() == ahead) return std::nullopt;  // no picture data in this unit: its sets wait for the next
  // Marked before the sample is known to decode; that holds because an error drops the decoder
  // together with these marks.
  d.parameter_sets.all_handed();

  const std::uint64_t index = d.frame_index + 1;
  auto made = d.session->make_sample(sample, index);
  if (!made.ok()) {
    // A failure at this step uses up the index, while earlier failures leave it for the next
    // attempt.
    if (made.error().step == vd::Step::create_sample) d.frame_index = index;
    return step_error(made.error().step, made.error().status);
  }
  d.frame_index = index;
  // The entry must be in place before decode is called, since the callback may run before that
  // call returns.
  d.callback_state->push(InFlight{std::move(completion), index, hooks_.now()});
  if (hooks_.display_area) {
    const auto [width, height] = hooks_.display_area();
    d.session->show_in(width, height);
  }
  std::optional<std::string> error;
  if (const auto s = d.session->decode(std::move(*made)); s != 0) {
    error = step_error(vd::Step::decode_frame, s);
  } else if (!d.asynchronous) {
    if (const auto w = d.session->wait_for_pending(); w != 0) error = step_error(vd::Step::wait_frames, w);
  }
  // A failed frame's entry is removed here. In synchronous mode the callback has usually taken it
  // already, and this clears one that got no callback; in asynchronous mode it stays for the
  // callback to come.
  if (error || !d.asynchronous) d.callback_state->take(index);
  if (!error) {
    // Reading the error also clears it, so it is reported once. In asynchronous mode it may stem
    // from an earlier frame, yet it still restarts the decoder.
    if (const auto e = d.callback_state->last_error.exchange(0); e != 0) error = fmt::format("decode output: {}", e);
  }
  return error;
}

}  // namespace lumaphore::engine::media
