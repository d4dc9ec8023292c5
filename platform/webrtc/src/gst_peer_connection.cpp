// The peer-connection layer over GStreamer's webrtcbin.
//
// Threading: webrtcbin calls us from its own threads (signal emissions,
// promise replies, pad probes). Those callbacks only copy what they need into
// plain values and post a closure to the connection's executor; every
// handler of the caller runs there. The one exception is a data channel the
// peer announces: its signals are connected inside the announcing callback,
// so no message can slip by before anyone listens.
//
// Lifetime: GLib callbacks hold a shared `Bridge` (through their user data,
// released by GLib's destroy notify), never the connection itself; closures
// posted to the executor hold a weak reference to the connection. Tearing
// the pipeline down blocks, so it happens on a thread of its own.
//
// The sending test peer (gst_offering_peer.cpp) builds on the same
// connection through `gst::create_sending_connection`.

#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "lumaphore/base/process_threads.hpp"
#include "lumaphore/webrtc/answer_sdp.hpp"
#include "lumaphore/webrtc/ice_uri.hpp"
#include "lumaphore/webrtc/local_addresses.hpp"
#include "lumaphore/webrtc/peer_connection.hpp"
#include "gst_glue.hpp"
#include "stack_threads.hpp"

namespace lumaphore::webrtc {

namespace gst {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("lumaphore_webrtc")) return existing;
    return spdlog::default_logger()->clone("lumaphore_webrtc");
  }();
  return *logger;
}

std::string error_text(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

}  // namespace gst

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace gst;
using SteadyClock = std::chrono::steady_clock;

// RTP packets waiting between the jitterbuffer probe and the consumer; more
// are dropped (and show up as sequence gaps).
constexpr std::size_t kMaxQueuedRtpPackets = 4096;
// Messages of a data channel that arrive before its message handler is set.
constexpr std::size_t kMaxPendingChannelMessages = 1024;
// Largest RTP packet copied out of the pipeline.
constexpr std::size_t kMaxRtpPacketBytes = 65536;
constexpr std::uint32_t kSrtpReplayWindow = 4096;
constexpr auto kTeardownWatchdog = 2s;
// How long a teardown waits for the ICE agent to release its TURN
// allocations before the agent goes.
constexpr auto kIceCloseLimit = 500ms;
// The ICE library webrtcbin's ICE plugin links.
constexpr const char* kNiceLibrary = "libnice.so.10";
// How often the end of the stack looks whether threads have exited.
constexpr auto kThreadExitPoll = 5ms;
constexpr auto kMaxLivenessTick = 500ms;
// Session members up to which feedback is sent immediately (ours, the
// host's media and retransmission streams and their reports).
constexpr guint kImmediateFeedbackMembers = 16;
// RTCP bandwidth of the session: early feedback is allowed once per regular
// interval, so the regular interval must be short for NACKs to arrive in
// time (about 30 ms with the session's few members).
constexpr gint kRtcpBandwidthBps = 100000;
// Regular reports (receiver reports with their loss counts) about once a
// second, as a real-time receiver sends them; the session's default is 5 s,
// which leaves the sender's rate control without news for too long.
constexpr auto kRegularRtcpInterval = 1s;

// The reply of a webrtcbin promise: nullptr and an error text, or the reply.
struct PromiseReply {
  const GstStructure* reply = nullptr;
  std::optional<std::string> error;
};
PromiseReply read_reply(GstPromise* promise) {
  PromiseReply r;
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    r.error = "the WebRTC stack did not answer";
    return r;
  }
  r.reply = gst_promise_get_reply(promise);
  if (r.reply != nullptr && gst_structure_has_field(r.reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(r.reply, "error", G_TYPE_ERROR, &error, nullptr);
    r.error = error_text(error, "WebRTC stack error");
  }
  return r;
}

// A promise whose reply is read by `on_reply` on the stack's thread; it only
// copies the reply and posts.
GstPromise* make_promise(std::function<void(GstPromise*)> on_reply) {
  auto* fn = new std::function<void(GstPromise*)>(std::move(on_reply));
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) { (*static_cast<std::function<void(GstPromise*)>*>(data))(promise); },
      fn, [](gpointer data) { delete static_cast<std::function<void(GstPromise*)>*>(data); });
}

std::optional<std::string> sdp_text(GstWebRTCSessionDescription* desc) {
  if (desc == nullptr || desc->sdp == nullptr) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

Result<GstWebRTCSessionDescription*, Error> make_description(GstWebRTCSDPType type, const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || msg == nullptr) {
    if (msg != nullptr) gst_sdp_message_free(msg);
    return Err(Error("could not parse SDP"));
  }
  // A description without any media line is not one webrtcbin can use.
  if (gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return Err(Error("SDP has no media section"));
  }
  return gst_webrtc_session_description_new(type, msg);
}

PeerConnectionState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::New;
}

IceConnectionState map_ice(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
  }
  return IceConnectionState::New;
}

IceGatheringState map_gathering(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::New;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::Complete;
  }
  return IceGatheringState::New;
}

// The ICE agent of a webrtcbin (libnice's), with a reference, or nullptr.
GObject* ice_agent(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return nullptr;
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  gst_object_unref(ice);
  return agent;
}

// libnice's asynchronous close, from the library the ICE plugin loaded (its
// headers are not part of the build; the plugin is what links it). Its
// completion carries nothing to collect.
using NiceCloseAsync = void (*)(GObject* agent, GAsyncReadyCallback callback, gpointer data);
NiceCloseAsync nice_close_async() {
  NiceCloseAsync f = nullptr;
  if (void* lib = dlopen(kNiceLibrary, RTLD_NOW | RTLD_NOLOAD)) {
    f = reinterpret_cast<NiceCloseAsync>(dlsym(lib, "nice_agent_close_async"));
    dlclose(lib);  // the plugin keeps it loaded
  }
  return f;
}

// Closes what the ICE agent holds on servers (TURN allocations and their
// refreshes) the way libnice asks for before an agent goes away: its
// asynchronous close, started and finished on the agent's own thread.
// Waits at most kIceCloseLimit; a TURN server that does not answer keeps
// the allocation until it expires.
void close_ice_agent(GstElement* webrtc) {
  const NiceCloseAsync close_async = nice_close_async();
  if (close_async == nullptr) return;
  GObject* agent = ice_agent(webrtc);
  if (agent == nullptr) return;
  GMainContext* context = nullptr;
  if (std::string_view(G_OBJECT_TYPE_NAME(agent)) != "NiceAgent" ||
      g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "main-context") == nullptr) {
    g_object_unref(agent);
    return;
  }
  g_object_get(agent, "main-context", &context, nullptr);
  if (context == nullptr) {
    g_object_unref(agent);
    return;
  }
  struct Close {
    Close(GObject* a, GMainContext* c, NiceCloseAsync s) : agent(a), context(c), start(s) {}
    GObject* agent;  // ref held
    GMainContext* context;
    NiceCloseAsync start;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    ~Close() { g_object_unref(agent); }
  };
  auto close = std::make_shared<Close>(agent, context, close_async);
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = held<Close>(data);
        // The completion is delivered to the thread-default context of the
        // caller: the agent's, so that its thread delivers it.
        g_main_context_push_thread_default(c.context);
        c.start(
            c.agent,
            [](GObject*, GAsyncResult*, gpointer data) {
              auto* self = static_cast<std::shared_ptr<Close>*>(data);
              {
                std::lock_guard lock((*self)->mutex);
                (*self)->done = true;
              }
              (*self)->cv.notify_all();
              delete self;
            },
            hold(*static_cast<std::shared_ptr<Close>*>(data)));
        g_main_context_pop_thread_default(c.context);
        return G_SOURCE_REMOVE;
      },
      hold(close), release_notify<Close>);
  std::unique_lock lock(close->mutex);
  if (!close->cv.wait_for(lock, kIceCloseLimit, [&] { return close->done; })) {
    log().info("ICE agent close not confirmed within {} ms", kIceCloseLimit.count());
  }
}

// A data channel whose peer stopped acknowledging (a peer that vanished
// without closing anything) fills its SCTP association's send buffer; the
// SCTP encoder then waits for room inside its chain function, holding the
// stream lock of its input, and the change to NULL, which deactivates that
// input, waits for the lock until the association gives up (minutes).
// Flushing the encoder's inputs first ends the wait.
void release_sctp_encoders(GstElement* pipeline) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "sctpenc") {
          gst_element_foreach_sink_pad(
              element,
              [](GstElement*, GstPad* pad, gpointer) -> gboolean {
                gst_pad_send_event(pad, gst_event_new_flush_start());
                return TRUE;
              },
              nullptr);
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Tears a pipeline down on a thread of its own (set_state(NULL) blocks until
// the stack's threads have stopped), with a watchdog that says so when it
// takes long. With TURN servers, the ICE agent first releases its
// allocations; data channels stuck on a silent peer are let go. `done` runs
// after the pipeline is gone. The thread is joined (see shutdown_stack()).
void teardown_pipeline(GstElement* pipeline, bool uses_turn, std::function<void()> done) {
  detail::run_detached_joinable([pipeline, uses_turn, done = std::move(done)] {
    struct Watch {
      std::mutex mutex;
      std::condition_variable cv;
      bool finished = false;
    };
    auto watch = std::make_shared<Watch>();
    std::thread watchdog([watch] {
      std::unique_lock lock(watch->mutex);
      if (!watch->cv.wait_for(lock, kTeardownWatchdog, [&] { return watch->finished; })) {
        log().warn("peer connection teardown takes longer than {} s", kTeardownWatchdog.count());
        watch->cv.wait(lock, [&] { return watch->finished; });
      }
    });
    if (GstElement* webrtc = uses_turn ? gst_bin_get_by_name(GST_BIN(pipeline), "webrtc") : nullptr) {
      close_ice_agent(webrtc);
      gst_object_unref(webrtc);
    }
    release_sctp_encoders(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    {
      std::lock_guard lock(watch->mutex);
      watch->finished = true;
    }
    watch->cv.notify_all();
    watchdog.join();
    if (done) done();
  });
}

// ---- data channel ----------------------------------------------------------------

DataChannelState map_channel_state(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return DataChannelState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::Closed;
    default: break;
  }
  return DataChannelState::Connecting;
}

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Wraps `channel` and connects its signals at once (call from the
  // announcing callback).
  static std::shared_ptr<GstDataChannel> wrap(GstWebRTCDataChannel* channel, asio::any_io_executor executor) {
    auto self = std::shared_ptr<GstDataChannel>(new GstDataChannel(channel, std::move(executor)));
    auto weak = std::make_shared<std::weak_ptr<GstDataChannel>>(self);
    self->ids_.push_back(connect(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                                   if (auto s = held<std::weak_ptr<GstDataChannel>>(data).lock()) s->post_event(true);
                                 }),
                                 weak));
    self->ids_.push_back(connect(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                                   if (auto s = held<std::weak_ptr<GstDataChannel>>(data).lock()) s->post_event(false);
                                 }),
                                 weak));
    self->ids_.push_back(connect(
        channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
          auto s = held<std::weak_ptr<GstDataChannel>>(data).lock();
          if (!s || bytes == nullptr) return;
          gsize size = 0;
          const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
          s->post_message(std::vector<std::uint8_t>(p, p + size), true);
        }),
        weak));
    self->ids_.push_back(connect(
        channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
          auto s = held<std::weak_ptr<GstDataChannel>>(data).lock();
          if (!s || text == nullptr) return;
          const std::string_view v(text);
          s->post_message(std::vector<std::uint8_t>(v.begin(), v.end()), false);
        }),
        weak));
    self->ids_.push_back(connect(channel, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* error, gpointer data) {
                                   if (auto s = held<std::weak_ptr<GstDataChannel>>(data).lock()) {
                                     log().warn("data channel {}: {}", s->label_,
                                                error != nullptr && error->message != nullptr ? error->message : "error");
                                   }
                                 }),
                                 weak));
    return self;
  }

  ~GstDataChannel() override {
    for (gulong id : ids_) g_signal_handler_disconnect(channel_, id);
    gst_object_unref(channel_);
  }

  const std::string& label() const noexcept override { return label_; }
  bool ordered() const noexcept override { return ordered_; }

  DataChannelState state() const noexcept override {
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &s, nullptr);
    return map_channel_state(s);
  }

  std::uint64_t buffered_amount() const noexcept override {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }

  Result<void, Error> send(std::span<const std::uint8_t> bytes) override {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
    g_bytes_unref(data);
    if (!ok) return Err(error_text(error, "data channel send failed"));
    return {};
  }

  Result<void, Error> send_text(std::string_view text) override {
    const std::string copy(text);
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &error)) {
      return Err(error_text(error, "data channel send failed"));
    }
    return {};
  }

  void close() override { gst_webrtc_data_channel_close(channel_); }

  void on_open(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    on_open_ = std::move(handler);
  }
  void on_close(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    on_close_ = std::move(handler);
  }
  void on_message(std::function<void(std::span<const std::uint8_t>, bool)> handler) override {
    std::lock_guard lock(mutex_);
    on_message_ = std::move(handler);
    if (!pending_.empty()) schedule_flush_locked();
  }

 private:
  GstDataChannel(GstWebRTCDataChannel* channel, asio::any_io_executor executor)
      : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), executor_(std::move(executor)) {
    gchar* label = nullptr;
    gboolean ordered = TRUE;
    g_object_get(channel_, "label", &label, "ordered", &ordered, nullptr);
    label_ = label != nullptr ? label : "";
    g_free(label);
    ordered_ = ordered != FALSE;
  }

  void post_event(bool open) {
    asio::post(executor_, [weak = weak_from_this(), open] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void()> handler;
      {
        std::lock_guard lock(self->mutex_);
        handler = open ? self->on_open_ : self->on_close_;
      }
      if (handler) handler();
    });
  }

  void post_message(std::vector<std::uint8_t> bytes, bool binary) {
    asio::post(executor_, [weak = weak_from_this(), bytes = std::move(bytes), binary]() mutable {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(std::span<const std::uint8_t>, bool)> handler;
      {
        std::lock_guard lock(self->mutex_);
        if (!self->on_message_ || !self->pending_.empty()) {
          if (self->pending_.size() >= kMaxPendingChannelMessages) {
            log().warn("data channel {}: message dropped, nobody reads the channel", self->label_);
            return;
          }
          self->pending_.emplace_back(std::move(bytes), binary);
          if (self->on_message_) self->schedule_flush_locked();
          return;
        }
        handler = self->on_message_;
      }
      handler(bytes, binary);
    });
  }

  void schedule_flush_locked() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex_);
      self->flush_posted_ = false;
      while (!self->pending_.empty() && self->on_message_) {
        auto [bytes, binary] = std::move(self->pending_.front());
        self->pending_.pop_front();
        auto handler = self->on_message_;
        lock.unlock();
        handler(bytes, binary);
        lock.lock();
      }
    });
  }

  GstWebRTCDataChannel* channel_;
  asio::any_io_executor executor_;
  std::string label_;
  bool ordered_ = true;
  std::vector<gulong> ids_;
  std::mutex mutex_;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::function<void(std::span<const std::uint8_t>, bool)> on_message_;
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> pending_;
  bool flush_posted_ = false;
};

// ---- peer connection -----------------------------------------------------------------

class GstPeer;

// What the stack's threads may touch.
struct Bridge {
  asio::any_io_executor executor;
  std::weak_ptr<GstPeer> owner;
  GstElement* pipeline = nullptr;  // not owned; valid while callbacks can run
  bool answerer = true;
  // A sending peer's own look at each element (set before the pipeline
  // exists, never changed after).
  std::function<void(std::string_view factory, GstElement* element)> sender_element;

  // Video RTP between the jitterbuffer probe and the consumer.
  std::mutex rtp_mutex;
  std::deque<RtpPacket> rtp_queue;
  bool drain_posted = false;
  std::uint64_t rtp_overflow = 0;
  GstPad* jitter_sink = nullptr;  // ref held; the upstream side of the video stream
  std::uint8_t video_pt = 0;      // payload type of the last video packet

  // Liveness: the last datagram seen by the ICE transport.
  std::atomic<std::int64_t> last_rx_ns{0};
  std::atomic<bool> silent{false};

  ~Bridge() {
    if (jitter_sink != nullptr) gst_object_unref(jitter_sink);
  }
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

class GstPeer final : public SendingConnection, public std::enable_shared_from_this<GstPeer> {
 public:
  GstPeer(asio::any_io_executor executor, const PeerConnectionConfig& config)
      : executor_(std::move(executor)), liveness_(config.liveness) {
    bridge_ = std::make_shared<Bridge>();
    bridge_->executor = executor_;
  }

  ~GstPeer() override {
    // The jitterbuffer's input holds the bridge through its probe, and the
    // bridge holds that input: let go of it, or neither ever goes (nor the
    // executor the bridge keeps, nor the context behind it).
    GstPad* jitter_sink = nullptr;
    {
      std::lock_guard lock(bridge_->rtp_mutex);
      jitter_sink = std::exchange(bridge_->jitter_sink, nullptr);
    }
    if (jitter_sink != nullptr) gst_object_unref(jitter_sink);
    if (pipeline_ != nullptr) teardown_pipeline(pipeline_, uses_turn_, nullptr);
    if (webrtc_ != nullptr) gst_object_unref(webrtc_);
  }

  // Builds the answering viewer's pipeline, or takes over a sending peer's
  // (`sending.pipeline` set), and starts it.
  Result<void, Error> start(const PeerConnectionConfig& config, SendingPipeline sending);

  // ---- PeerConnection ----
  void set_remote_offer(std::string sdp, std::function<void(Result<void, Error>)> done) override {
    set_description("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, sdp, std::move(done));
  }
  void set_remote_answer(std::string sdp, std::function<void(Result<void, Error>)> done) override {
    set_description("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, sdp, std::move(done));
  }
  void set_local_answer(std::string sdp, std::function<void(Result<void, Error>)> done) override {
    set_description("set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER, sdp, std::move(done));
  }
  void set_local_offer(std::string sdp, std::function<void(Result<void, Error>)> done) override {
    set_description("set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, sdp, std::move(done));
  }
  // The stack's answer, shaped against the offer (formats, feedback, header
  // extensions: see answer_sdp.hpp).
  void create_answer(std::function<void(Result<std::string, Error>)> done) override {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "remote-description", &desc, nullptr);
    auto offer = sdp_text(desc);
    if (desc != nullptr) gst_webrtc_session_description_free(desc);
    create("create-answer", "answer",
           [offer = std::move(offer), done = std::move(done)](Result<std::string, Error> answer) mutable {
             if (!answer) return done(std::move(answer));
             if (!offer) return done(Err(Error("no remote offer to answer")));
             done(shape_answer(*offer, *answer));
           });
  }
  void create_offer(std::function<void(Result<std::string, Error>)> done) override {
    create("create-offer", "offer", std::move(done));
  }

  std::optional<std::string> local_description() const override {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    auto text = sdp_text(desc);
    if (desc != nullptr) gst_webrtc_session_description_free(desc);
    return text;
  }

  void add_remote_candidate(IceCandidate candidate, std::function<void(Result<void, Error>)> done) override {
    Result<void, Error> result;
    std::optional<std::uint16_t> mline = candidate.sdp_mline_index;
    if (!mline && candidate.sdp_mid) mline = mline_of_mid(*candidate.sdp_mid);
    if (!mline) {
      result = Err(Error("candidate names no media line of the remote description"));
    } else {
      const std::string line = candidate.candidate;
      g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(*mline), line.c_str());
    }
    if (done) asio::post(executor_, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }

  PeerConnectionState connection_state() const noexcept override { return connection_state_.load(); }
  IceConnectionState ice_connection_state() const noexcept override { return ice_reported_.load(); }
  IceGatheringState ice_gathering_state() const noexcept override { return gathering_state_.load(); }

  void on_local_candidate(std::function<void(std::optional<IceCandidate>)> handler) override {
    std::lock_guard lock(mutex_);
    on_candidate_ = std::move(handler);
  }
  void on_gathering_state(std::function<void(IceGatheringState)> handler) override {
    std::lock_guard lock(mutex_);
    on_gathering_ = std::move(handler);
  }
  void on_connection_state(std::function<void(PeerConnectionState)> handler) override {
    std::lock_guard lock(mutex_);
    on_state_ = std::move(handler);
  }
  void on_ice_connection_state(std::function<void(IceConnectionState)> handler) override {
    std::lock_guard lock(mutex_);
    on_ice_state_ = std::move(handler);
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    std::lock_guard lock(mutex_);
    on_channel_ = std::move(handler);
  }
  void on_video_packets(std::function<void(RtpPacket)> packet, std::function<void()> closed) override {
    std::lock_guard lock(mutex_);
    on_packet_ = std::move(packet);
    on_video_closed_ = std::move(closed);
  }

  Result<void, Error> request_keyframe() override {
    GstPad* pad = nullptr;
    std::uint8_t payload_type = 0;
    {
      std::lock_guard lock(bridge_->rtp_mutex);
      if (bridge_->jitter_sink != nullptr) pad = GST_PAD(gst_object_ref(bridge_->jitter_sink));
      payload_type = bridge_->video_pt;
    }
    if (pad == nullptr) return Err(Error("no video stream yet"));
    // Upstream toward the RTP session, which sends it as a picture-loss
    // indication when the payload type has PLI feedback negotiated. Without
    // "all headers" the session never turns it into a full intra request.
    GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0);
    gst_structure_set(gst_event_writable_structure(event), "payload", G_TYPE_UINT, guint{payload_type}, nullptr);
    const gboolean ok = gst_pad_push_event(pad, event);
    gst_object_unref(pad);
    if (!ok) return Err(Error("keyframe request not handled by the RTP session"));
    return {};
  }

  void get_stats(std::function<void(StatsReport)> done) override;

  void close(std::function<void()> done) override {
    GstElement* pipeline = nullptr;
    std::function<void()> video_closed;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        if (done) asio::post(executor_, std::move(done));
        return;
      }
      closed_ = true;
      pipeline = std::exchange(pipeline_, nullptr);
      video_closed = std::move(on_video_closed_);
      on_candidate_ = nullptr;
      on_gathering_ = nullptr;
      on_state_ = nullptr;
      on_ice_state_ = nullptr;
      on_channel_ = nullptr;
      on_packet_ = nullptr;
    }
    connection_state_ = PeerConnectionState::Closed;
    ice_reported_ = IceConnectionState::Closed;
    auto ex = executor_;
    if (auto timer = liveness_timer_) asio::post(ex, [timer] { timer->cancel(); });
    if (video_closed) asio::post(ex, std::move(video_closed));
    if (pipeline == nullptr) {
      if (done) asio::post(ex, std::move(done));
      return;
    }
    teardown_pipeline(pipeline, uses_turn_, [ex, done = std::move(done)]() mutable {
      if (done) asio::post(ex, std::move(done));
    });
  }

  // ---- SendingConnection ----
  std::shared_ptr<DataChannel> create_data_channel(const std::string& label, DataChannelInit init) override {
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE, nullptr);
    if (init.max_retransmits) gst_structure_set(options, "max-retransmits", G_TYPE_INT, int{*init.max_retransmits}, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) return nullptr;
    auto wrapped = GstDataChannel::wrap(channel, executor_);
    gst_object_unref(channel);
    return wrapped;
  }
  GstElement* find_element(const char* name) const override {
    std::lock_guard lock(mutex_);
    return pipeline_ != nullptr ? gst_bin_get_by_name(GST_BIN(pipeline_), name) : nullptr;
  }

  // ---- events posted from the stack's threads (run on the executor) ----
  void deliver_candidate(std::optional<IceCandidate> candidate) {
    std::function<void(std::optional<IceCandidate>)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_candidate_;
    }
    if (handler) handler(std::move(candidate));
  }
  void deliver_gathering(IceGatheringState s) {
    gathering_state_ = s;
    std::function<void(IceGatheringState)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_gathering_;
    }
    if (handler) handler(s);
    if (s == IceGatheringState::Complete) deliver_candidate(std::nullopt);
  }
  void deliver_state(PeerConnectionState s) {
    if (connection_state_ == PeerConnectionState::Closed) return;
    connection_state_ = s;
    std::function<void(PeerConnectionState)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_state_;
    }
    if (handler) handler(s);
  }
  void stack_ice_state(IceConnectionState s) {
    ice_stack_ = s;
    if ((s == IceConnectionState::Connected || s == IceConnectionState::Completed) && !liveness_started_) {
      liveness_started_ = true;
      bridge_->last_rx_ns = steady_ns();
      start_liveness();
    }
    report_ice();
  }
  void deliver_channel(std::shared_ptr<DataChannel> channel) {
    std::function<void(std::shared_ptr<DataChannel>)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_channel_;
    }
    if (handler) handler(std::move(channel));
  }
  void drain_rtp() {
    std::deque<RtpPacket> packets;
    {
      std::lock_guard lock(bridge_->rtp_mutex);
      packets.swap(bridge_->rtp_queue);
      bridge_->drain_posted = false;
    }
    std::function<void(RtpPacket)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_packet_;
    }
    if (!handler) return;
    for (auto& p : packets) handler(std::move(p));
  }
  // The effective ICE state: the stack's, turned to disconnected or failed
  // while no datagram arrives.
  void report_ice() {
    IceConnectionState s = ice_stack_;
    if (liveness_started_ && (s == IceConnectionState::Connected || s == IceConnectionState::Completed)) {
      const auto silent = std::chrono::nanoseconds(steady_ns() - bridge_->last_rx_ns.load());
      if (silent >= liveness_.failed) {
        s = IceConnectionState::Failed;
      } else if (silent >= liveness_.disconnected) {
        s = IceConnectionState::Disconnected;
      }
    }
    bridge_->silent = s == IceConnectionState::Disconnected || s == IceConnectionState::Failed;
    if (s == ice_reported_.load() || ice_reported_.load() == IceConnectionState::Closed) return;
    ice_reported_ = s;
    std::function<void(IceConnectionState)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_ice_state_;
    }
    if (handler) handler(s);
  }

  std::shared_ptr<Bridge> bridge() const { return bridge_; }

 private:
  void set_description(const char* signal, GstWebRTCSDPType type, const std::string& sdp,
                       std::function<void(Result<void, Error>)> done);
  void create(const char* signal, const char* field, std::function<void(Result<std::string, Error>)> done);
  std::optional<std::uint16_t> mline_of_mid(const std::string& mid) const;
  void start_liveness();
  void add_local_addresses(const LocalAddressPolicy& policy);

  asio::any_io_executor executor_;
  LivenessTimeouts liveness_;
  std::shared_ptr<Bridge> bridge_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;  // ref held
  bool uses_turn_ = false;        // a TURN server was given to the stack

  std::atomic<PeerConnectionState> connection_state_{PeerConnectionState::New};
  std::atomic<IceConnectionState> ice_reported_{IceConnectionState::New};
  std::atomic<IceGatheringState> gathering_state_{IceGatheringState::New};
  IceConnectionState ice_stack_ = IceConnectionState::New;  // executor only
  bool liveness_started_ = false;                           // executor only
  std::shared_ptr<asio::steady_timer> liveness_timer_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::function<void(std::optional<IceCandidate>)> on_candidate_;
  std::function<void(IceGatheringState)> on_gathering_;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(IceConnectionState)> on_ice_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
  std::function<void(RtpPacket)> on_packet_;
  std::function<void()> on_video_closed_;
};

// Posts `fn(owner)` to the executor when the connection still exists then.
template <class F>
void post_to_owner(Bridge& bridge, F&& fn) {
  asio::post(bridge.executor, [weak = bridge.owner, fn = std::forward<F>(fn)]() mutable {
    if (auto owner = weak.lock()) fn(*owner);
  });
}

void GstPeer::set_description(const char* signal, GstWebRTCSDPType type, const std::string& sdp,
                              std::function<void(Result<void, Error>)> done) {
  auto desc = make_description(type, sdp);
  if (!desc) {
    asio::post(executor_, [done = std::move(done), e = desc.error()]() mutable { done(Err(std::move(e))); });
    return;
  }
  auto ex = executor_;
  GstPromise* promise = make_promise([ex, done = std::move(done)](GstPromise* p) mutable {
    auto reply = read_reply(p);
    Result<void, Error> result;
    if (reply.error) result = Err(*reply.error);
    asio::post(ex, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  });
  g_signal_emit_by_name(webrtc_, signal, *desc, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(*desc);
}

void GstPeer::create(const char* signal, const char* field, std::function<void(Result<std::string, Error>)> done) {
  auto ex = executor_;
  std::string name = field;
  GstPromise* promise = make_promise([ex, name, done = std::move(done)](GstPromise* p) mutable {
    auto reply = read_reply(p);
    Result<std::string, Error> result = std::string();
    if (reply.error) {
      result = Err(*reply.error);
    } else {
      GstWebRTCSessionDescription* desc = nullptr;
      if (reply.reply != nullptr) {
        gst_structure_get(reply.reply, name.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
      }
      auto text = sdp_text(desc);
      if (desc != nullptr) gst_webrtc_session_description_free(desc);
      if (text) {
        result = std::move(*text);
      } else {
        result = Err(Error("the WebRTC stack gave no " + name));
      }
    }
    asio::post(ex, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  });
  g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
  gst_promise_unref(promise);
}

std::optional<std::uint16_t> GstPeer::mline_of_mid(const std::string& mid) const {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc_, "remote-description", &desc, nullptr);
  std::optional<std::uint16_t> found;
  if (desc != nullptr && desc->sdp != nullptr) {
    for (guint i = 0; i < gst_sdp_message_medias_len(desc->sdp); ++i) {
      const char* m = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(desc->sdp, i), "mid");
      if (m != nullptr && mid == m) {
        found = static_cast<std::uint16_t>(i);
        break;
      }
    }
  }
  if (desc != nullptr) gst_webrtc_session_description_free(desc);
  return found;
}

void GstPeer::start_liveness() {
  const auto tick = std::min<std::chrono::milliseconds>(kMaxLivenessTick, liveness_.disconnected / 4);
  liveness_timer_ = std::make_shared<asio::steady_timer>(executor_);
  struct Loop {
    static void arm(std::shared_ptr<asio::steady_timer> timer, std::weak_ptr<GstPeer> weak,
                    std::chrono::milliseconds tick) {
      timer->expires_after(tick);
      timer->async_wait([timer, weak, tick](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        self->report_ice();
        arm(timer, weak, tick);
      });
    }
  };
  Loop::arm(liveness_timer_, weak_from_this(), tick);
}

void GstPeer::get_stats(std::function<void(StatsReport)> done) {
  auto ex = executor_;
  GstPromise* promise = make_promise([ex, done = std::move(done)](GstPromise* p) mutable {
    StatsReport report;
    std::vector<std::string> selected;  // selected pair ids of the transports
    std::vector<std::string> pair_ids;  // id of each entry of report.pairs
    auto reply = read_reply(p);
    if (!reply.error && reply.reply != nullptr) {
      struct Ctx {
        StatsReport* report;
        std::vector<std::string>* selected;
        std::vector<std::string>* pair_ids;
      } ctx{&report, &selected, &pair_ids};
      gst_structure_foreach(
          reply.reply,
          [](GQuark, const GValue* value, gpointer data) -> gboolean {
            auto* c = static_cast<Ctx*>(data);
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
            const GstStructure* s = gst_value_get_structure(value);
            GstWebRTCStatsType type{};
            if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
            auto text = [&](const char* field) {
              const char* v = gst_structure_get_string(s, field);
              return std::string(v != nullptr ? v : "");
            };
            switch (type) {
              case GST_WEBRTC_STATS_TRANSPORT:
                if (auto id = text("selected-candidate-pair-id"); !id.empty()) c->selected->push_back(id);
                break;
              case GST_WEBRTC_STATS_CANDIDATE_PAIR:
                c->report->pairs.push_back({text("local-candidate-id"), text("remote-candidate-id"), false, false});
                c->pair_ids->push_back(text("id"));
                break;
              case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
              case GST_WEBRTC_STATS_REMOTE_CANDIDATE: {
                const std::string kind = text("candidate-type");
                CandidateType t = CandidateType::Unknown;
                if (kind == "host") t = CandidateType::Host;
                else if (kind == "srflx" || kind == "server-reflexive") t = CandidateType::ServerReflexive;
                else if (kind == "prflx" || kind == "peer-reflexive") t = CandidateType::PeerReflexive;
                else if (kind == "relay" || kind == "relayed") t = CandidateType::Relay;
                c->report->candidates.push_back({text("id"), type == GST_WEBRTC_STATS_LOCAL_CANDIDATE, t});
                break;
              }
              default: break;
            }
            return TRUE;
          },
          &ctx);
    }
    // The stack reports the selected pair of each transport, which is the
    // nominated pair whose checks succeeded.
    for (std::size_t i = 0; i < report.pairs.size() && i < pair_ids.size(); ++i) {
      for (const auto& sel : selected) {
        if (sel == pair_ids[i]) report.pairs[i].nominated = report.pairs[i].succeeded = true;
      }
    }
    asio::post(ex, [done = std::move(done), report = std::move(report)]() mutable { done(std::move(report)); });
  });
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

// ---- stack callbacks (the stack's threads) --------------------------------------------

GstPadProbeReturn on_jitterbuffer_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& bridge = held<Bridge>(data);
  auto take = [&](GstBuffer* buffer) {
    const gsize size = gst_buffer_get_size(buffer);
    if (size == 0 || size > kMaxRtpPacketBytes) return;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
    gst_buffer_extract(buffer, 0, bytes->data(), size);
    auto packet = parse_rtp(std::move(bytes));
    if (!packet) return;
    std::lock_guard lock(bridge.rtp_mutex);
    if (bridge.rtp_queue.size() >= kMaxQueuedRtpPackets) {
      ++bridge.rtp_overflow;
      return;
    }
    bridge.video_pt = packet->payload_type;
    bridge.rtp_queue.push_back(std::move(*packet));
    if (!bridge.drain_posted) {
      bridge.drain_posted = true;
      post_to_owner(bridge, [](GstPeer& peer) { peer.drain_rtp(); });
    }
  };
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    take(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) take(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void on_new_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer data) {
  auto& bridge = held<Bridge>(data);
  // The video is the only RTP stream of the viewer: ask for retransmissions
  // of what is missing.
  g_object_set(jitterbuffer, "do-retransmission", TRUE, nullptr);
  GstPad* sink = gst_element_get_static_pad(jitterbuffer, "sink");
  if (sink == nullptr) return;
  gst_pad_add_probe(sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_jitterbuffer_input, hold(*static_cast<std::shared_ptr<Bridge>*>(data)), release_notify<Bridge>);
  std::lock_guard lock(bridge.rtp_mutex);
  if (bridge.owner.expired()) {
    // The peer is going (its destructor lets go of the input under this
    // lock): keeping the pad now would keep the bridge for good.
    gst_object_unref(sink);
    return;
  }
  if (bridge.jitter_sink != nullptr) gst_object_unref(bridge.jitter_sink);
  bridge.jitter_sink = sink;  // keeps the ref
}

GstPadProbeReturn on_transport_input(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& bridge = held<Bridge>(data);
  bridge.last_rx_ns = steady_ns();
  if (bridge.silent.exchange(false)) post_to_owner(bridge, [](GstPeer& peer) { peer.report_ice(); });
  return GST_PAD_PROBE_OK;
}

void on_element(std::shared_ptr<Bridge> bridge, GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const std::string_view name = GST_OBJECT_NAME(factory);
  if (name == "rtpbin") {
    if (bridge->answerer) connect(element, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), bridge);
  } else if (name == "rtpsession") {
    // Feedback (NACK, PLI) goes out at once (immediate feedback mode): in
    // early mode only one early RTCP packet is allowed per regular interval
    // and later NACKs would wait for the next regular report, too late to
    // repair anything.
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    if (session != nullptr) {
      g_object_set(session, "rtcp-immediate-feedback-threshold", guint{kImmediateFeedbackMembers}, "rtcp-rr-bandwidth",
                   gint{kRtcpBandwidthBps}, "rtcp-rs-bandwidth", gint{kRtcpBandwidthBps}, "rtcp-min-interval",
                   guint64{std::chrono::duration_cast<std::chrono::nanoseconds>(kRegularRtcpInterval).count()},
                   nullptr);
      // Sources are taken at their first packet: with probation the session
      // counts the packets it held back during probation once more, and its
      // reports then say -1 packets lost.
      g_object_set(session, "probation", guint{0}, nullptr);
      g_object_unref(session);
    }
  } else if (name == "srtpdec") {
    g_object_set(element, "replay-window-size", guint{kSrtpReplayWindow}, nullptr);
  } else if (name == "nicesrc") {
    if (GstPad* src = gst_element_get_static_pad(element, "src")) {
      gst_pad_add_probe(src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        on_transport_input, hold(bridge), release_notify<Bridge>);
      gst_object_unref(src);
    }
  }
  if (bridge->sender_element) bridge->sender_element(name, element);
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  on_element(*static_cast<std::shared_ptr<Bridge>*>(data), element);
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto& bridge = held<Bridge>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || bridge.pipeline == nullptr) return;
  // The stack's own decoded-side output is not used: packets are taken
  // before its jitterbuffer. The jitterbuffer still runs (it sends the NACKs).
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(bridge.pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

void on_ice_candidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer data) {
  auto& bridge = held<Bridge>(data);
  IceCandidate c;
  c.candidate = candidate != nullptr ? candidate : "";
  if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
  c.sdp_mline_index = static_cast<std::uint16_t>(mline);
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, "local-description", &desc, nullptr);
  if (desc != nullptr && desc->sdp != nullptr && mline < gst_sdp_message_medias_len(desc->sdp)) {
    if (const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(desc->sdp, mline), "mid")) {
      c.sdp_mid = mid;
    }
  }
  if (desc != nullptr) gst_webrtc_session_description_free(desc);
  post_to_owner(bridge, [c = std::move(c)](GstPeer& peer) mutable { peer.deliver_candidate(std::move(c)); });
}

void on_gathering_notify(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState s{};
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  post_to_owner(held<Bridge>(data), [s = map_gathering(s)](GstPeer& peer) { peer.deliver_gathering(s); });
}

void on_connection_notify(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState s{};
  g_object_get(webrtc, "connection-state", &s, nullptr);
  post_to_owner(held<Bridge>(data), [s = map_state(s)](GstPeer& peer) { peer.deliver_state(s); });
}

void on_ice_notify(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState s{};
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  post_to_owner(held<Bridge>(data), [s = map_ice(s)](GstPeer& peer) { peer.stack_ice_state(s); });
}

void on_data_channel_announced(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto& bridge = held<Bridge>(data);
  // Connected here, synchronously, so that no message is missed.
  auto wrapped = GstDataChannel::wrap(channel, bridge.executor);
  post_to_owner(bridge, [wrapped = std::move(wrapped)](GstPeer& peer) mutable { peer.deliver_channel(std::move(wrapped)); });
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    log().warn("media pipeline error from {}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
               error_text(error, "unknown error"));
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
    // Every streaming task runs on a thread that is joined when the task is:
    // a pipeline at NULL leaves no streaming thread behind, not even one
    // still on its way out.
    GstStreamStatusType type{};
    gst_message_parse_stream_status(message, &type, nullptr);
    const GValue* object = gst_message_get_stream_status_object(message);
    if (type == GST_STREAM_STATUS_TYPE_CREATE && object != nullptr && G_VALUE_HOLDS(object, GST_TYPE_TASK)) {
      gst_task_set_pool(GST_TASK(g_value_get_object(object)), detail::joined_task_pool());
    }
  }
  // A dropped message is ours to release. Each one holds its source (the
  // pipeline, webrtcbin and their children); kept, they would keep the whole
  // stack alive after close, ICE thread included.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

void GstPeer::add_local_addresses(const LocalAddressPolicy& policy) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  const auto interfaces = policy.local_addresses.empty() ? system_interface_addresses() : std::vector<InterfaceAddress>{};
  for (const auto& a : gathering_addresses(policy, interfaces)) {
    const std::string text = a.to_string();
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", text.c_str(), &ok);
  }
  // Connectivity checks as keep-alives, so a silent peer is noticed.
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (agent != nullptr) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck") != nullptr) {
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    }
    // No UPnP port mapping: it would announce itself on the local network.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
      g_object_set(agent, "upnp", FALSE, nullptr);
    }
    g_object_unref(agent);
  } else {
    log().warn("ICE agent settings not reachable: keep-alive checks stay at the agent's default");
  }
  gst_object_unref(ice);
}

Result<void, Error> GstPeer::start(const PeerConnectionConfig& config, SendingPipeline sending) {
  bridge_->owner = weak_from_this();
  bridge_->answerer = sending.pipeline == nullptr;
  bridge_->sender_element = std::move(sending.on_element);
  if (bridge_->answerer) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
    if (pipeline_ == nullptr || webrtc_ == nullptr) return Err(Error("webrtcbin is not available"));
    gst_object_ref_sink(webrtc_);
  } else {
    pipeline_ = sending.pipeline;
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "webrtc");
    if (webrtc_ == nullptr) return Err(Error("sending pipeline has no webrtcbin"));
  }
  bridge_->pipeline = pipeline_;

  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
               config.rtc.ice_transport_policy == IceTransportPolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                            : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  if (auto stun = first_stun_uri(config.rtc)) g_object_set(webrtc_, "stun-server", stun->c_str(), nullptr);
  for (const auto& server : config.rtc.ice_servers) {
    for (const auto& url : server.urls) {
      auto uri = turn_uri_for_stack(url, server.username, server.credential);
      if (!uri) continue;
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", uri->c_str(), &ok);
      if (!ok) log().warn("TURN server not accepted by the WebRTC stack");  // the URI carries credentials
      uses_turn_ = uses_turn_ || ok;
    }
  }

  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, on_bus_message, nullptr, nullptr);
  gst_object_unref(bus);

  connect(webrtc_, "deep-element-added", G_CALLBACK(on_deep_element_added), bridge_);
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    on_element(bridge_, GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);

  connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate), bridge_);
  connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering_notify), bridge_);
  connect(webrtc_, "notify::connection-state", G_CALLBACK(on_connection_notify), bridge_);
  connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_ice_notify), bridge_);
  connect(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel_announced), bridge_);
  connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), bridge_);

  if (bridge_->answerer) {
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver == nullptr) return Err(Error("could not add the video transceiver"));
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);
  } else {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
    if (transceiver != nullptr) {
      g_object_set(transceiver, "do-nack", TRUE, nullptr);
      gst_object_unref(transceiver);
    }
    if (sending.before_play) sending.before_play(pipeline_);
  }

  add_local_addresses(config.addresses);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Err(Error("could not start the media pipeline"));
  }
  return {};
}

// The plug-ins whose elements a session creates: the peer connection, ICE,
// DTLS, SRTP, the RTP session with its jitterbuffer and retransmission
// elements, the RTP helpers the connection inserts, SCTP and the sources
// that feed the data channels, and the core elements between them.
constexpr std::array<const char*, 9> kSessionPlugins = {"coreelements", "app",  "rtp",  "rtpmanager", "srtp",
                                                        "dtls",         "nice", "sctp", "webrtc"};

std::once_flag g_prepare_once;
std::optional<Error> g_prepare_error;

// webrtcbin names its threads after itself: "webrtc:pc" and, for its ICE
// agent, "webrtc:ice".
bool is_connection_thread(std::string_view name) { return name == "webrtc:pc" || name == "webrtc:ice"; }

// GLib names its pool threads "pool" or "pool-<program>" (streaming tasks
// rename theirs, but ours run on joined threads); "pool-spawner" stays.
bool is_pool_thread(std::string_view name) {
  return name == "pool" || (name.starts_with("pool-") && name != "pool-spawner");
}

// Waits until no thread of the process matches `match` (a thread is listed
// until it has fully exited); the number still there at `deadline`.
std::size_t wait_threads_gone(bool (*match)(std::string_view), SteadyClock::time_point deadline) {
  for (;;) {
    std::size_t n = 0;
    for (const auto& [name, count] : process_threads()) {
      if (match(name)) n += count;
    }
    if (n == 0 || SteadyClock::now() >= deadline) return n;
    std::this_thread::sleep_for(kThreadExitPoll);
  }
}

}  // namespace

Result<void, Error> prepare_stack() {
  std::call_once(g_prepare_once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      g_prepare_error = error_text(error, "GStreamer could not be initialised");
      return;
    }
    // ICE and DTLS debug output could carry credentials and SDP: off unless
    // a developer asks for it.
    if (std::getenv("LUMAPHORE_GST_DEBUG") == nullptr) {
      for (const char* category : {"webrtc*", "nice*", "libnice*", "dtls*", "srtp*", "sctp*", "webrtcbin*"}) {
        gst_debug_set_threshold_for_name(category, GST_LEVEL_NONE);
      }
    }
    for (const char* element : {"webrtcbin", "nicesrc", "dtlsdec", "srtpdec", "rtpbin"}) {
      GstElementFactory* f = gst_element_factory_find(element);
      if (f == nullptr) {
        g_prepare_error = fmt::format("GStreamer element {} is not installed", element);
        return;
      }
      gst_object_unref(f);
    }
    // Every plug-in a session loads, loaded now rather than inside the first
    // negotiation (the SRTP one brings its crypto library up, which alone
    // takes a few hundred milliseconds on a slow machine).
    for (const char* plugin : kSessionPlugins) {
      if (GstPlugin* loaded = gst_plugin_load_by_name(plugin)) {
        gst_object_unref(loaded);
      } else {
        log().warn("GStreamer plug-in {} could not be loaded", plugin);
      }
    }
    // The DTLS certificate is generated once per process by the first DTLS
    // element (an RSA key: up to a second); do it now rather than inside the
    // first negotiation. Its "pem" is the certificate alone, never a key.
    // A certificate of our own cannot take its place: every DTLS decoder
    // takes (and so first generates) this one when it is created, before a
    // "pem" property could name another, and webrtcbin's SDP fingerprint of
    // a given "pem" covers the private key written with it, not the
    // certificate alone.
    GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
    if (dtls != nullptr) {
      gchar* pem = nullptr;
      g_object_get(dtls, "pem", &pem, nullptr);
      g_free(pem);
      gst_object_unref(gst_object_ref_sink(dtls));
    }
  });
  if (g_prepare_error) return Err(*g_prepare_error);
  return {};
}

Result<std::shared_ptr<PeerConnection>, Error> create_peer_connection(asio::any_io_executor executor,
                                                                     const PeerConnectionConfig& config) {
  LUMAPHORE_TRY_VOID(prepare_stack());
  auto peer = std::make_shared<GstPeer>(std::move(executor), config);
  LUMAPHORE_TRY_VOID(peer->start(config, {}));
  return std::shared_ptr<PeerConnection>(std::move(peer));
}

Result<std::shared_ptr<gst::SendingConnection>, Error> gst::create_sending_connection(asio::any_io_executor executor,
                                                                                     const PeerConnectionConfig& config,
                                                                                     SendingPipeline sending) {
  auto peer = std::make_shared<GstPeer>(std::move(executor), config);
  LUMAPHORE_TRY_VOID(peer->start(config, std::move(sending)));
  return std::shared_ptr<SendingConnection>(std::move(peer));
}

Result<void, Error> shutdown_stack(std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  std::vector<std::string> left;
  // Teardowns, and streaming threads of tasks that were never joined.
  if (const std::size_t n = detail::join_stack_threads(deadline); n > 0) {
    left.push_back(fmt::format("{} teardown or streaming threads", n));
  }
  // Each connection's peer-connection and ICE threads: the stack stops them
  // when the connection is released, then lets them end on their own.
  if (const std::size_t n = wait_threads_gone(is_connection_thread, deadline); n > 0) {
    left.push_back(fmt::format("{} peer-connection or ICE threads", n));
  }
  if (gst_is_initialized()) {
    // Tasks outside our pipelines, and the elements' asynchronous calls.
    gst_task_cleanup_all();
  }
  // GLib's pooled threads, the unused ones included (those would otherwise
  // end on their own after an idle time, whenever that falls): none may be
  // kept while the pools run dry.
  const gint kept = g_thread_pool_get_max_unused_threads();
  g_thread_pool_set_max_unused_threads(0);
  const std::size_t pooled = wait_threads_gone(is_pool_thread, deadline);
  g_thread_pool_set_max_unused_threads(kept);
  if (pooled > 0) left.push_back(fmt::format("{} pooled threads", pooled));
  if (!left.empty()) return Err(fmt::format("still running: {}", fmt::join(left, ", ")));
  return {};
}

}  // namespace lumaphore::webrtc
