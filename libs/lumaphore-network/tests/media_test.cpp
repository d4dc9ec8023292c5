// The media session on the scripted peer connection, with the host's end of
// LAN signaling played by the test over a loopback WebSocket.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "loopback.hpp"
#include "lumaphore/network/link_stats.hpp"
#include "lumaphore/network/media.hpp"
#include "lumaphore/protocol/codec.hpp"
#include "lumaphore/webrtc/fake.hpp"

namespace {

namespace net = lumaphore::network;
namespace asio = boost::asio;
namespace webrtc = lumaphore::webrtc;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using net::MediaError;
using net::SessionKey;
using net::SignalingHost;
using net::TagPurpose;
using net::test::tcp;
using SM = net::SignalingMessage;
using Clock = std::chrono::steady_clock;
using webrtc::IceConnectionState;

// Waits on a timer of the calling coroutine's own executor. Viewer and host scripts share one
// thread and one event loop, so a blocking sleep here would stop the very session the script is
// waiting for.
asio::awaitable<void> media_sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs the event loop until `done` holds or `limit` passes.
template <class F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit = 2s) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) {
    io.run_for(5ms);
    if (io.stopped()) io.restart();
  }
  return done();
}

// A fixed key, so both ends of a test compute the same tags and a failure repeats exactly. Byte i
// is 7 * i + 1, which gives 1, 8, 15 and so on.
SessionKey test_key() {
  SessionKey::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return SessionKey(b);
}

// ---------------------------------------------------------------------------

TEST(MediaError, IndexesAndDisplayTexts) {
  // The rows stand in the order of the variant's alternatives: index() is compared with a counter
  // that goes up by one per row, so moving a row breaks the test even when its text is right. The
  // escaped bytes are the UTF-8 form of a dash, spelled out so that the expected text does not
  // depend on the source encoding.
  const std::pair<MediaError, std::string> cases[] = {
      {MediaError::Signaling{"host disconnected"}, "media signaling: host disconnected"},
      {MediaError::WebRtc{"boom"}, "webrtc: boom"},
      {MediaError::Timeout{}, "media connection timed out"},
      {MediaError::NatTraversal{}, "NAT traversal failed \xE2\x80\x94 check STUN/TURN config"},
      {MediaError::Unauthorized{"host rejected: no"}, "signaling not authorized: host rejected: no"},
  };
  std::size_t index = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.index(), index++);
    EXPECT_EQ(error.to_string(), text);
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

TEST(MediaError, ConnectTimeoutIsNatTraversalFromThirtySeconds) {
  // 29 and 30 pin both sides of the boundary. UINT64_MAX catches a conversion to a narrower or
  // signed duration, where the value could wrap and fall below thirty.
  const std::pair<std::uint64_t, MediaError> cases[] = {
      {0, MediaError::Timeout{}},        {15, MediaError::Timeout{}},
      {29, MediaError::Timeout{}},       {30, MediaError::NatTraversal{}},
      {31, MediaError::NatTraversal{}},  {UINT64_MAX, MediaError::NatTraversal{}},
  };
  for (const auto& [secs, error] : cases) EXPECT_EQ(net::connect_timeout_error(secs), error) << secs;
}

TEST(LinkLoss, Table) {
  using S = IceConnectionState;
  using L = net::LinkLoss;
  // The table's times are offsets from this one reading and are passed in as arguments, so half a
  // minute of outage is checked without any waiting.
  const auto t0 = Clock::now();
  struct Step {
    S state;
    Clock::duration at;
    L::Event expected;
  };
  // One LinkLoss runs through all rows, so their order matters. The outage starts at 2 s and keeps
  // that start through Checking, Failed, Closed and New: Failed at 4.5 s reports 2.5 s, New at 6 s
  // reports 4 s. Connected at 31.9 s then reports the full 29.9 s and clears the outage, which is
  // why the Connected at 32 s carries no duration.
  const Step steps[] = {
      {S::Connected, 0ms, L::Back{}},
      {S::Completed, 1s, L::Back{}},
      {S::Disconnected, 2s, L::Lost{0ms}},
      {S::Checking, 3s, L::Lost{1s}},
      {S::Failed, 4500ms, L::Lost{2500ms}},
      {S::Closed, 5s, L::Closed{}},  // leaves the outage's start alone
      {S::New, 6s, L::Lost{4s}},
      {S::Connected, 31900ms, L::Back{29900ms}},
      {S::Connected, 32s, L::Back{}},
      {S::Closed, 33s, L::Closed{}},
  };
  L loss;
  for (const auto& step : steps) {
    EXPECT_EQ(loss.check(step.state, t0 + step.at), step.expected) << step.at.count();
  }
}

// The flags belong to no session, so a request left by an earlier test is taken first and thrown
// away. Two requests before a take count as one: the first take returns true and clears the flag,
// the second finds nothing.
TEST(MediaFlags, KeyframeRequestIsTakenOnceAndStreamFlagIsStored) {
  (void)net::take_viewer_keyframe_request();
  net::request_viewer_keyframe();
  net::request_viewer_keyframe();
  EXPECT_TRUE(net::take_viewer_keyframe_request());
  EXPECT_FALSE(net::take_viewer_keyframe_request());
  net::set_media_stream_active(true);
  EXPECT_TRUE(net::is_media_stream_active());
  net::set_media_stream_active(false);
  EXPECT_FALSE(net::is_media_stream_active());
}

// ---------------------------------------------------------------------------
// Answering and trickle on the fake connection.

class Answering : public ::testing::Test {
 protected:
  Answering() : pc(std::make_shared<webrtc::FakePeerConnection>(io.get_executor())) {
    webrtc::FakePeerConnection::Script script;
    script.answer_sdp = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\n";
    script.gathered_lines = "a=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n";
    pc->script(script);
    // Whatever the viewer would send to the host lands in sent, in order, which lets the tests
    // check both the content of messages and their sequence.
    trickle = net::Trickle::wire(*pc, [this](SM m) { sent.push_back(std::move(m)); });
  }

  // Runs one answer_offer() to its end. The coroutine refers to the parameters and to the pc and
  // trickle members by reference; that holds because run_bounded() does not return before the
  // coroutine has finished.
  lumaphore::Result<void, MediaError> answer(std::string sdp, std::optional<std::string> tag, net::OfferAuth auth) {
    return net::test::run_bounded(io, [&]() -> asio::awaitable<lumaphore::Result<void, MediaError>> {
      co_return co_await net::answer_offer(sdp, tag, pc, *trickle, auth, 20ms);
    });
  }

  // Declared ahead of pc because members are built in declaration order and pc's initializer
  // already takes this context's executor. It is also destroyed last, after the objects that use
  // it.
  asio::io_context io;
  std::shared_ptr<webrtc::FakePeerConnection> pc;
  std::vector<SM> sent;
  std::shared_ptr<net::Trickle> trickle;
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  // The scripted answer followed by the scripted gathered line. The answer that is sent must match
  // this text, not the bare answer the connection created first.
  const std::string local = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\na=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n";
};

TEST_F(Answering, OfferTagChecks) {
  const auto key = test_key();
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::string good = key.tag(TagPurpose::Offer, nonce, offer);
  // Character 10 turns into '1' if it was '0' and into '0' otherwise, so the tag is sure to differ
  // while its length stays right. The rejection then comes from comparing the tag, not from a
  // length check.
  std::string one_digit_off = good;
  one_digit_off[10] = one_digit_off[10] == '0' ? '1' : '0';
  const std::string skipped = "signaling not authorized: host skipped the challenge";
  const std::string unsigned_ = "signaling not authorized: offer not signed with the session key";
  struct Case {
    std::optional<std::string> tag;
    bool with_nonce;
    bool with_key;
    std::string error;  // empty: accepted
  };
  // With a key, a missing nonce is reported as a skipped challenge even when the tag itself would
  // verify, as the fifth row shows. The fourth row signs the same nonce and offer for the Answer
  // purpose, which proves that the purpose is part of what is signed.
  const std::vector<Case> cases = {
      {good, true, true, ""},
      {one_digit_off, true, true, unsigned_},
      {std::nullopt, true, true, unsigned_},
      {key.tag(TagPurpose::Answer, nonce, offer), true, true, unsigned_},  // wrong purpose
      {good, false, true, skipped},
      {std::nullopt, false, true, skipped},
      {std::nullopt, false, false, ""},  // relayed: nothing to check
      {"junk", true, false, ""},         // without a key any tag is ignored
  };
  // The same connection serves all eight rows and its record adds up. The first, seventh and
  // eighth rows are accepted, which makes the three remote offers expected after the loop.
  for (const auto& c : cases) {
    sent.clear();
    net::OfferAuth auth;
    if (c.with_nonce) auth.nonce = nonce;
    if (c.with_key) auth.key = key;
    auto r = answer(offer, c.tag, auth);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      ASSERT_EQ(sent.size(), 1u);
      const auto* a = sent[0].get_if<SM::Answer>();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->sdp, local);
      // The answer is signed when there is both a key and a nonce. Its tag covers the local
      // description with the candidate line included, so signing the text before gathering ended
      // would fail here.
      if (c.with_key && c.with_nonce) {
        ASSERT_TRUE(a->auth);
        EXPECT_EQ(*a->auth, key.tag(TagPurpose::Answer, nonce, local));
        EXPECT_EQ(a->auth->size(), 64u);
      } else {
        EXPECT_FALSE(a->auth);
      }
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_TRUE(sent.empty());
    }
  }
  // Rejected offers never reached the stack.
  EXPECT_EQ(pc->record().remote_offers.size(), 3u);
}

TEST_F(Answering, StackFailuresAndMissingLocalDescription) {
  struct Case {
    void (*arrange)(webrtc::FakePeerConnection::Script&);
    std::string error;
  };
  // Each row breaks one step of answering: taking the remote offer, creating the answer, setting
  // it locally, and reading the local description back. The lambdas capture nothing, which is what
  // lets them convert to the plain function pointer in Case.
  const Case cases[] = {
      {[](auto& s) { s.set_remote_error = "bad sdp"; }, "webrtc: bad sdp"},
      {[](auto& s) { s.create_answer_error = "no answer"; }, "webrtc: no answer"},
      {[](auto& s) { s.set_local_error = "no local"; }, "webrtc: no local"},
      {[](auto& s) { s.no_local_description = true; }, "webrtc: missing local SDP"},
  };
  for (const auto& c : cases) {
    // answer() uses the pc and trickle members, so both are replaced together for each row. A
    // trickle left from the previous row would still be wired to the old connection.
    auto fresh = std::make_shared<webrtc::FakePeerConnection>(io.get_executor());
    webrtc::FakePeerConnection::Script script;
    c.arrange(script);
    fresh->script(script);
    pc = fresh;
    trickle = net::Trickle::wire(*pc, [this](SM m) { sent.push_back(std::move(m)); });
    sent.clear();
    auto r = answer(offer, std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    // A failure at any of the four steps must leave the host without an answer, including the last
    // one, where the connection had already accepted its local description.
    EXPECT_TRUE(sent.empty());
  }
}

TEST_F(Answering, CandidatesFollowTheAnswerInGatheringOrderAndAreHeldAgainOnRestart) {
  // The number goes into both the candidate's name and its port, candidate 3 having port 5003, so
  // a swapped or repeated candidate shows up in the comparisons.
  auto candidate = [](int n) {
    return webrtc::IceCandidate{fmt::format("candidate:{} 1 UDP 1 127.0.0.1 {} typ host", n, 5000 + n), "0", 0};
  };
  pc->emit_local_candidate(candidate(1));
  pc->emit_local_candidate(candidate(2));
  pc->emit_local_candidate(std::nullopt);  // end of gathering sends nothing
  // Gives any callback queued by the emissions a chance to run, so the empty list shows that the
  // candidates are held and not merely still on their way.
  io.poll();
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(answer(offer, std::nullopt, {}).ok());
  pc->emit_local_candidate(candidate(3));
  io.poll();
  auto as_candidate = [](const webrtc::IceCandidate& c) {
    return SM(SM::Candidate{c.candidate, c.sdp_mid, c.sdp_mline_index});
  };
  // Four messages: the answer, the two candidates held until then, and the third, which goes
  // straight out because the answer has lifted the hold. The end of gathering adds none.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0].get_if<SM::Answer>());
  EXPECT_EQ(sent[1], as_candidate(candidate(1)));
  EXPECT_EQ(sent[2], as_candidate(candidate(2)));
  EXPECT_EQ(sent[3], as_candidate(candidate(3)));

  // A restart: candidates gathered while it is answered wait for its answer.
  sent.clear();
  // A freshly wired trickle holds by itself, but the first answer lifted that. Without this call
  // candidate 4 would go out at once, as candidate 3 did, and reach the host ahead of the new
  // answer.
  trickle->hold();
  pc->emit_local_candidate(candidate(4));
  io.poll();
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(answer(offer, std::nullopt, {}).ok());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].get_if<SM::Answer>());
  EXPECT_EQ(sent[1], as_candidate(candidate(4)));
}

TEST_F(Answering, RemoteCandidatesAreAddedAndEverythingElseIgnored) {
  // Of the four messages the two candidates get through. The last one has an empty candidate text
  // and neither mid nor line index, and is still handed to the connection with those fields left
  // unset.
  const SM messages[] = {
      SM::Candidate{"candidate:9 1 UDP 1 127.0.0.1 6000 typ host", "0", std::uint16_t{0}},
      SM::Auth{"id", "tag"},
      SM::Ready{},
      SM::Candidate{"", std::nullopt, std::nullopt},
  };
  net::test::run_bounded(io, [&]() -> asio::awaitable<void> {
    for (const auto& m : messages) co_await net::apply_remote_candidate(pc, m);
  });
  const auto added = pc->record().remote_candidates;
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0], (webrtc::IceCandidate{"candidate:9 1 UDP 1 127.0.0.1 6000 typ host", "0", 0}));
  EXPECT_EQ(added[1], (webrtc::IceCandidate{"", std::nullopt, std::nullopt}));

  // The connection now refuses candidates. apply_remote_candidate() returns nothing, and an
  // exception would come out of run_bounded() and fail the test, so this also shows that a refused
  // candidate does not disturb the caller. The count stays at 2.
  webrtc::FakePeerConnection::Script refusing;
  refusing.add_candidate_error = "no remote description";
  pc->script(refusing);
  net::test::run_bounded(io, [&]() -> asio::awaitable<void> { co_await net::apply_remote_candidate(pc, messages[0]); });
  EXPECT_EQ(pc->record().remote_candidates.size(), 2u);
}

// ---------------------------------------------------------------------------
// Data-channel routing.

class Routing : public ::testing::Test {
 protected:
  // Connects the channel handler to recorders. A sink that is not wanted stays
  // default-constructed, which is how the handler is told that nobody takes control sessions or
  // audio.
  void install(bool with_control, bool with_audio) {
    net::ControlSink control;
    if (with_control) {
      control = [this](net::ControlSession s) {
        // The parked pointer is attached before the engine sees the session.
        pointer_at_adoption.push_back(s.inner()->pointer.open_channel());
        // The move has to come last: the pointer channel is read from s just before, and a
        // moved-from session must not be asked for it.
        adopted.push_back(std::move(s));
      };
    }
    net::AudioSink audio;
    if (with_audio) audio = [this](lumaphore::protocol::AudioPacket p) { packets.push_back(std::move(p)); };
    net::install_data_channel_handler(*pc, io.get_executor(), slot, audio, control);
  }
  // Announces a channel as the host would. With open set it is already open when the handler first
  // sees it; otherwise the test opens it later and has to call pump() again for the effects to
  // show.
  std::shared_ptr<webrtc::FakeDataChannel> channel(std::string label, bool open = false) {
    auto c = std::make_shared<webrtc::FakeDataChannel>(io.get_executor(), std::move(label));
    if (open) c->open();
    pc->announce_data_channel(c);
    pump();
    return c;
  }
  // poll() leaves the context stopped once it runs out of work, and a stopped context runs nothing
  // more. Without the restart, the second and later calls would silently do nothing.
  void pump() {
    io.restart();
    io.poll();
  }
  std::shared_ptr<webrtc::DataChannel> pointer_of(std::size_t i) {
    return adopted.at(i).inner()->pointer.open_channel();
  }

  asio::io_context io;
  std::shared_ptr<webrtc::FakePeerConnection> pc = std::make_shared<webrtc::FakePeerConnection>(io.get_executor());
  std::shared_ptr<net::ChannelSlot> slot = std::make_shared<net::ChannelSlot>();
  std::vector<net::ControlSession> adopted;
  std::vector<std::shared_ptr<webrtc::DataChannel>> pointer_at_adoption;
  std::vector<lumaphore::protocol::AudioPacket> packets;
};

TEST_F(Routing, PointerParkedBeforeCtrlOpensIsAttachedBeforeAdoption) {
  install(true, true);
  auto ctrl = channel("ctrl");
  // The slot takes the channel on announcement, before it opens; the control session comes only
  // with the opening.
  EXPECT_EQ(slot->channel, ctrl);
  auto first_ptr = channel("ptr", true);
  auto second_ptr = channel("ptr", true);  // replaces the first
  EXPECT_TRUE(adopted.empty());
  ctrl->open();
  pump();
  ASSERT_EQ(adopted.size(), 1u);
  // Both pointer channels arrived while no session existed. Just one can be parked, and the later
  // one wins.
  EXPECT_EQ(pointer_at_adoption[0], second_ptr);
  EXPECT_TRUE(adopted[0].is_connected());

  // Later "ptr": straight to the stored session.
  auto third_ptr = channel("ptr", true);
  EXPECT_EQ(pointer_of(0), third_ptr);

  // A new "ctrl" replaces the slot and yields a new session when it opens.
  auto ctrl2 = channel("ctrl");
  EXPECT_EQ(slot->channel, ctrl2);
  ctrl2->open();
  pump();
  ASSERT_EQ(adopted.size(), 2u);
  // Nothing is parked any more: the second pointer went to the first session when that was built,
  // and the third was attached to the same session directly. The new session therefore starts
  // without a pointer.
  EXPECT_EQ(pointer_at_adoption[1], nullptr);
  // disconnect() is a coroutine and needs a running loop, so the sessions are ended here, while io
  // is still there to run it.
  for (auto& session : adopted) {
    net::test::run_bounded(io, [&]() -> asio::awaitable<void> { co_await session.disconnect(); });
  }
}

TEST_F(Routing, LabelsAreMatchedExactlyAndNoControlSinkOnlyKeepsCtrl) {
  install(false, true);
  // Near misses by case, trailing blank, prefix and emptiness. Each is opened as well, so a loose
  // match would show as a filled slot.
  for (const char* label : {"CTRL", "ctrl ", "Audio", "pt", ""}) channel(label)->open();
  pump();
  EXPECT_EQ(slot->channel, nullptr);
  auto ctrl = channel("ctrl");
  channel("ptr");
  ctrl->open();
  pump();
  // Without a control sink the channel is still kept in the slot, but opening it builds no
  // session, and the announced pointer channel has nowhere to go.
  EXPECT_EQ(slot->channel, ctrl);
  EXPECT_TRUE(adopted.empty());
}

// A "ctrl" the host announces while the session is already closing is
// closed at once: the host learns of the end through it as well.
TEST_F(Routing, CtrlAnnouncedWhileTheSessionClosesIsClosedAtOnce) {
  install(true, true);
  {
    // The flag is set under the slot's mutex, and the block releases it before the announcement,
    // since the handler runs on this same thread.
    std::lock_guard lock(slot->mutex);
    slot->closing = true;
  }
  auto late = channel("ctrl", true);
  EXPECT_TRUE(late->close_called());
  EXPECT_EQ(slot->channel, nullptr);
  pump();
  EXPECT_TRUE(adopted.empty()) << "no control session is built on it";
}

TEST_F(Routing, BadAudioMessageIsDroppedAndTheNextDelivered) {
  install(true, true);
  auto audio = channel("audio");
  audio->open();
  lumaphore::protocol::AudioPacket packet;
  packet.format = lumaphore::protocol::AudioFormat::ImaAdpcmStereo;
  packet.data = {1, 2, 3, 4, 5, 6, 7};
  // The packet goes through the real encoder, so the test follows the wire format without spelling
  // it out. The three 0xff bytes sent first do not decode; that they cost no more than themselves
  // is shown by the good packet arriving after them.
  std::vector<std::uint8_t> encoded;
  lumaphore::protocol::Writer w(encoded);
  lumaphore::protocol::encode(w, packet);
  audio->receive({0xff, 0xff, 0xff});
  audio->receive(encoded, false);  // text messages are decoded as well
  pump();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], packet);
}

TEST_F(Routing, WithoutAudioSinkMessagesAreNotRead) {
  install(true, false);
  auto audio = channel("audio");
  audio->open();
  audio->receive({1, 2, 3});
  pump();
  EXPECT_TRUE(packets.empty());
}

// ---------------------------------------------------------------------------
// The driver, with the host's signaling end played by the test.

class Driver : public ::testing::Test {
 protected:
  Driver() {
    // The session creates its connection through this hook, so pc is null until a session has got
    // that far, and it still points to the previous connection when a test runs several sessions.
    // Keeping a shared pointer here lets the tests read the record after the session has ended.
    options.create_peer_connection = [this](asio::any_io_executor ex)
        -> lumaphore::Result<std::shared_ptr<webrtc::PeerConnection>, std::string> {
      if (create_error) return lumaphore::Err(*create_error);
      pc = std::make_shared<webrtc::FakePeerConnection>(ex);
      webrtc::FakePeerConnection::Script script;
      script.answer_sdp = "v=0\r\nanswer\r\n";
      script.stats.pairs.push_back({"l", "r", true, true});
      pc->script(script);
      return std::shared_ptr<webrtc::PeerConnection>(pc);
    };
    // Waits and polling periods are cut to milliseconds to keep the tests short. A test that
    // depends on one of them sets its own value before calling run().
    options.gather_wait = 10ms;
    options.ctrl_poll = 20ms;
    options.stop_poll = 20ms;
    options.ctrl_close_wait = 10ms;
    options.loss_limit = 400ms;
    options.video.idle_wakeup = 1h;  // the keyframe flag stays for the test to read
  }

  // Runs the viewer and `host(signaling host)` side by side.
  template <class Host>
  lumaphore::Result<void, MediaError> run(std::optional<SessionKey> key, Host host,
                                          std::uint64_t connect_timeout_secs = 5) {
    auto viewer = [&]() -> asio::awaitable<lumaphore::Result<void, MediaError>> {
      auto client = co_await net::SignalingClient::connect(net::ws_url(net::test::loopback_addr(acceptor)));
      EXPECT_TRUE(client.ok());
      auto signaling = net::MediaSignaling::client(std::move(client).value());
      // An awaitable does not start until it is awaited. The session can therefore be built once
      // here and then either awaited directly or spawned with a cancellation slot. The frame
      // callback copies the bytes, because it is handed a view.
      auto session = net::run_media_client_signaling(
          signaling, key, [this](net::ByteSpan au) { frames.emplace_back(au.begin(), au.end()); }, nullptr,
          nullptr, connect_timeout_secs, stop, options);
      lumaphore::Result<void, MediaError> r;
      if (cancel_viewer) {
        // The test may cancel the session as a caller that drops it does.
        try {
          // Spawned as an operation of its own so that the signal reaches the session alone, not
          // the host script running beside it. The cancellation comes back as an exception; r then
          // keeps its default success value, so a cancelled run is recognised by viewer_cancelled
          // and not by the result.
          r = co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(session),
                                      asio::bind_cancellation_slot(cancel_viewer->slot(), asio::use_awaitable));
        } catch (const std::exception&) {
          viewer_cancelled = true;
        }
      } else {
        r = co_await std::move(session);
      }
      // Taken here because run() returns only when the host script has finished too, which may be
      // much later than the end of the session.
      ended = Clock::now();
      co_return r;
    };
    // Accepts one connection per run. h is a local, so the host's signaling end lives as long as
    // the script does: a script that must not cause a disconnect has to stay in its coroutine.
    auto host_side = [&]() -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      auto ws = co_await net::WebSocket::accept(std::move(socket));
      EXPECT_TRUE(ws.ok());
      auto h = SignalingHost::start(std::move(ws).value());
      co_await host(h);
    };
    // Both sides run on the one loop and both have to finish within ten seconds. The host side
    // yields no value, so the combined result is the viewer's.
    return net::test::run_bounded(
        io, [&]() -> asio::awaitable<lumaphore::Result<void, MediaError>> { co_return co_await (viewer() && host_side()); },
        10s);
  }

  // Waits in the host script until the fake connection exists and `done` holds.
  template <class F>
  asio::awaitable<void> until(F done) {
    while (!pc || !done()) co_await media_sleep_for(5ms);
  }

  // Offer, answer, connect: the host script of a relayed session.
  asio::awaitable<void> offer_and_connect(SignalingHost& h, std::optional<std::string> tag = std::nullopt) {
    SM offer(SM::Offer{"v=0\r\noffer\r\n", std::move(tag)});
    h.send(std::move(offer));
    auto answer = co_await h.recv();
    // EXPECT and not ASSERT, since ASSERT expands to a plain return, which a coroutine does not
    // allow. Having the answer in hand also proves that pc belongs to the current session before
    // its states are raised.
    EXPECT_TRUE(answer && answer->get_if<SM::Answer>());
    pc->set_ice_connection_state(IceConnectionState::Connected);
    pc->set_connection_state(webrtc::PeerConnectionState::Connected);
  }

  asio::io_context io;
  // Listening from construction on, so the viewer may connect before the host side has begun to
  // accept; the connection waits in the backlog.
  tcp::acceptor acceptor = net::test::listen_loopback(io);
  std::shared_ptr<webrtc::FakePeerConnection> pc;
  std::optional<std::string> create_error;
  net::MediaSessionOptions options;
  net::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Filling this makes run() spawn the session with the signal's slot; left empty, the session is
  // awaited directly.
  std::optional<asio::cancellation_signal> cancel_viewer;
  bool viewer_cancelled = false;
  std::vector<net::Bytes> frames;
  Clock::time_point ended;
};

TEST_F(Driver, PreOfferFailures) {
  struct Case {
    bool with_key;
    std::vector<SM> script;
    std::string error;
  };
  // The host sends each script and then leaves. In the third row neither message is an offer, so
  // the viewer goes on waiting until the disconnect ends it. In the fourth the viewer has a key
  // but was never challenged, and an offer without a challenge is refused.
  const std::vector<Case> cases = {
      {false, {SM::Challenge{"n"}}, "signaling not authorized: host requires a session key"},
      {true, {SM::Challenge{"n"}, SM::Rejected{"unknown key"}}, "signaling not authorized: host rejected: unknown key"},
      {false, {SM::Ready{}, SM::Answer{"x", std::nullopt}}, "media signaling: host disconnected"},
      {true, {SM::Offer{"v=0\r\n", std::nullopt}}, "signaling not authorized: host skipped the challenge"},
  };
  for (const auto& c : cases) {
    auto r = run(c.with_key ? std::optional(test_key()) : std::nullopt,
                 [&](SignalingHost& h) -> asio::awaitable<void> {
                   for (const auto& m : c.script) h.send(m);
                   co_await media_sleep_for(20ms);
                   // Closing ends the transport once the viewer has read what was sent.
                 });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    // pc is null when no session has asked for a connection yet. Once one exists, a failure before
    // the offer must still close it.
    if (pc) {
      EXPECT_TRUE(pc->record().closed);
    }
  }
  create_error = "no peer connection";
  auto r = run(std::nullopt, [](SignalingHost&) -> asio::awaitable<void> { co_return; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "webrtc: no peer connection");
}

TEST_F(Driver, LanSessionAnswersTheNewestChallengeAndEndsWhenTheHostClosesCtrl) {
  const auto key = test_key();
  // Set to "ok" at the very end of the script and only when nothing was noted before, so a check
  // that fails on the way cannot be overwritten.
  std::string verdict;
  auto r = run(key, [&](SignalingHost& h) -> asio::awaitable<void> {
    h.send(SM::Candidate{"candidate:early", "0", std::uint16_t{0}});  // before the offer: lost
    // Each challenge is answered with a tag over its own nonce and an empty text. The offer is
    // then signed with the second nonce, so a viewer that kept the first would reject it.
    for (std::string nonce : {"first-nonce", "second-nonce"}) {
      h.send(SM::Challenge{nonce});
      auto auth = co_await h.recv();
      const auto* a = auth ? auth->get_if<SM::Auth>() : nullptr;
      EXPECT_TRUE(a && a->key_id == key.id() && key.verify(TagPurpose::Auth, nonce, "", a->tag));
    }
    const std::string offer = "v=0\r\noffer\r\n";
    SM offer_message(SM::Offer{offer, key.tag(TagPurpose::Offer, "second-nonce", offer)});
    h.send(std::move(offer_message));
    // The condition is true at once; what this waits for is the connection itself, which the next
    // line uses.
    co_await until([&] { return true; });
    // Emitted without waiting for the answer. The two receives that follow demand the answer first
    // and the candidate second, so a candidate that overtook it would be taken for a bad answer.
    pc->emit_local_candidate(webrtc::IceCandidate{"candidate:local", "0", 0});
    auto answer = co_await h.recv();
    const auto* a = answer ? answer->get_if<SM::Answer>() : nullptr;
    if (!a || !a->auth || !key.verify(TagPurpose::Answer, "second-nonce", a->sdp, *a->auth)) verdict = "bad answer";
    auto candidate = co_await h.recv();
    if (!candidate || !candidate->get_if<SM::Candidate>()) verdict = "no candidate after the answer";
    h.send(SM::Candidate{"candidate:late", "0", std::uint16_t{0}});
    // The count reaches 1 with the late candidate because the early one, sent before the offer,
    // was not kept for later.
    co_await until([&] { return pc->record().remote_candidates.size() == 1; });
    pc->set_ice_connection_state(IceConnectionState::Connected);
    pc->set_connection_state(webrtc::PeerConnectionState::Connected);
    auto ctrl = std::make_shared<webrtc::FakeDataChannel>(co_await asio::this_coro::executor, "ctrl");
    pc->announce_data_channel(ctrl);
    ctrl->open();
    co_await until([&] { return net::viewer_link_stats().route == net::LinkRoute::Lan; });
    // Challenges and rejections after the offer change nothing.
    h.send(SM::Challenge{"third"});
    h.send(SM::Rejected{"late"});
    // Three control polls of 20 ms, time enough for a session that wrongly reacted to the late
    // messages to end or fail before the regular close.
    co_await media_sleep_for(60ms);
    ctrl->remote_close();
    if (verdict.empty()) verdict = "ok";
  });
  EXPECT_EQ(verdict, "ok");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto added = pc->record().remote_candidates;
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].candidate, "candidate:late");
  EXPECT_TRUE(pc->record().closed);
  EXPECT_EQ(net::viewer_link_stats().route, net::LinkRoute::Unknown);  // reset at the normal end
}

TEST_F(Driver, ConnectTimeoutBelowThirtySecondsIsTimeout) {
  auto r = run(std::nullopt, [&](SignalingHost& h) -> asio::awaitable<void> {
    SM offer(SM::Offer{"v=0\r\n", std::nullopt});
    h.send(std::move(offer));
    (void)co_await h.recv();
    // The answer is taken but the connection never reports itself connected. The host stays for
    // 1.5 s, past the 1 s limit, so the time-out ends the session and not a disconnect.
    co_await media_sleep_for(1500ms);
  }, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MediaError(MediaError::Timeout{}));
}

TEST_F(Driver, OutageShorterThanTheLimitAsksForAKeyframeAndALongerOneEnds) {
  Clock::time_point down;
  std::uint64_t stats_before_back = 0;
  bool keyframe_wanted = false;
  // The short outage lasts a tenth of the limit: a loaded machine that runs
  // the test's timers late still ends it well before the limit.
  options.loss_limit = 1s;
  auto r = run(std::nullopt, [&](SignalingHost& h) -> asio::awaitable<void> {
    co_await offer_and_connect(h);
    // The first statistics request shows that the session has reached its connected phase. The
    // outage is staged after that, and a keyframe request left over from the start is dropped
    // first.
    co_await until([&] { return pc->record().stats_requests == 1; });
    (void)net::take_viewer_keyframe_request();
    pc->set_ice_connection_state(IceConnectionState::Disconnected);
    co_await media_sleep_for(50ms);
    pc->set_ice_connection_state(IceConnectionState::Failed);  // still the same outage
    co_await media_sleep_for(50ms);
    // Read before the link comes back, so a higher count proves that the session went on working
    // after the outage and not during it.
    stats_before_back = pc->record().stats_requests;
    pc->set_ice_connection_state(IceConnectionState::Connected);
    co_await until([&] { return pc->record().stats_requests > stats_before_back; });
    // Polls instead of checking once, because the request may come a little after the statistics
    // do. Taking it clears it, so the loop stops at the first success.
    for (int i = 0; i < 2000 && !keyframe_wanted; ++i) {
      keyframe_wanted = net::take_viewer_keyframe_request();
      if (!keyframe_wanted) co_await media_sleep_for(5ms);
    }
    // Read just before the state changes. The measured time can then only be longer than the real
    // outage, never shorter, which keeps the lower bound below valid.
    down = Clock::now();
    pc->set_ice_connection_state(IceConnectionState::Disconnected);
    // The host stays silent; the loss deadline ends the session.
  });
  // An outage past the limit ends the session as a normal end, not as an error.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(keyframe_wanted);
  // Not before the limit; a session that outlives it runs into the run's bound.
  EXPECT_GE(ended - down, 1s);
}

TEST_F(Driver, StopEndsTheSessionPromptlyInEveryState) {
  for (int stage = 0; stage < 2; ++stage) {
    stop->store(false);
    // The clock's epoch marks a viewer that has not ended yet. It must be restored for each stage,
    // or the host script would see the previous stage's end and leave early.
    ended = {};
    Clock::time_point stopped;
    auto r = run(std::nullopt, [&](SignalingHost& h) -> asio::awaitable<void> {
      // Stage 0 stops a viewer still waiting for its offer, stage 1 a connected one. In stage 1 pc
      // first points to stage 0's connection; the answer received here guarantees that it has been
      // replaced before its record is read.
      if (stage == 1) co_await offer_and_connect(h);
      co_await until([&] { return stage == 0 || pc->record().stats_requests >= 1; });
      stopped = Clock::now();
      stop->store(true);
      // The host stays until the viewer has ended: only the stop ends it.
      for (int i = 0; i < 2000 && ended == Clock::time_point{}; ++i) co_await media_sleep_for(5ms);
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Prompt: well before the connect time-out (5 s) or the run's bound.
    EXPECT_LT(ended - stopped, 4s) << stage;
    EXPECT_TRUE(pc->record().closed);
  }
}

// However the session ends on the viewer's side (the stop flag, with "ctrl"
// open or still opening, or the caller cancelling the session), the host's
// "ctrl" is closed before the connection is.
TEST_F(Driver, EveryViewerSideEndClosesCtrlBeforeTheConnection) {
  enum class End { stop_flag, cancelled };
  struct Case {
    const char* name;
    End end;
    bool ctrl_open;
  };
  const Case cases[] = {
      {"stop flag, ctrl open", End::stop_flag, true},
      {"stop flag, ctrl still opening", End::stop_flag, false},
      {"cancelled, ctrl open", End::cancelled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop->store(false);
    std::shared_ptr<webrtc::FakeDataChannel> ctrl;
    bool connection_closed_first = false;
    // A new signal for each case. Filling it also sends the stop-flag cases through the
    // cancellable path in run(), though they never emit.
    cancel_viewer.emplace();
    auto r = run(std::nullopt, [&](SignalingHost& h) -> asio::awaitable<void> {
      co_await offer_and_connect(h);
      ctrl = std::make_shared<webrtc::FakeDataChannel>(co_await asio::this_coro::executor, "ctrl");
      pc->announce_data_channel(ctrl);
      if (c.ctrl_open) ctrl->open();
      co_await until([&] { return pc->record().stats_requests >= 1; });
      if (c.end == End::stop_flag) {
        stop->store(true);
      } else {
        // Terminal cancellation is the kind a spawned coroutine accepts by default. It unwinds the
        // session with an exception, so closing the channel cannot depend on the session reaching
        // its normal end.
        cancel_viewer->emit(asio::cancellation_type::terminal);
      }
      // The predicate doubles as an observer: at the first look that finds the connection closed,
      // the channel must already be closed. Checking both after the run would not tell which came
      // first.
      co_await until([&] {
        if (pc->record().closed && !ctrl->close_called()) connection_closed_first = true;
        return pc->record().closed;
      });
    });
    if (c.end == End::stop_flag) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    } else {
      EXPECT_TRUE(viewer_cancelled);
    }
    EXPECT_TRUE(ctrl->close_called());
    EXPECT_FALSE(connection_closed_first);
    EXPECT_TRUE(pc->record().closed);
  }
}

TEST_F(Driver, VideoPacketsBecomeAccessUnitsAndKeyframeRequestsReachTheConnection) {
  // The fixture's one-hour value would leave the keyframe flag unread while no packets arrive.
  // With 10 ms the receiver wakes by itself and passes the request on.
  options.video.idle_wakeup = 10ms;
  auto r = run(std::nullopt, [&](SignalingHost& h) -> asio::awaitable<void> {
    co_await offer_and_connect(h);
    // A P slice the stream starts with (skipped: the keyframe is asked
    // for), then the two parameter sets and one IDR NAL unit, a packet each,
    // the last with the marker: version 2, payload type 96; the three make
    // one access unit.
    const std::vector<std::vector<std::uint8_t>> packets = {
        {0x80, 0xE0, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 7, 0x41, 0x9A, 0x02},
        {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 7, 0x67, 0x42, 0x00, 0x1F, 0x8C},
        {0x80, 0x60, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 7, 0x68, 0xCE, 0x3C},
        {0x80, 0xE0, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 7, 0x65, 0x88, 0x84}};
    for (const auto& bytes : packets) {
      auto packet = webrtc::parse_rtp(std::make_shared<const std::vector<std::uint8_t>>(bytes));
      EXPECT_TRUE(packet);
      if (packet) pc->deliver_packet(*packet);
    }
    // Two effects are awaited: the access unit from the last three packets, and the request caused
    // by the slice that came before any keyframe.
    co_await until([&] { return !frames.empty() && pc->record().keyframe_requests >= 1; });
    // The stream has already caused a request, so the one made by hand is recognised by the count
    // rising above this value.
    const auto before = pc->record().keyframe_requests;
    net::request_viewer_keyframe();
    co_await until([&] { return pc->record().keyframe_requests > before; });
    stop->store(true);
  });
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(frames.size(), 1u);
  // Each of the three units is preceded by the start code 0, 0, 0, 1 and they are joined in packet
  // order, 23 bytes in total. The slice with 0x41 is missing because nothing before it could be
  // decoded.
  EXPECT_EQ(frames[0], (net::Bytes{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0x8C, 0, 0, 0, 1, 0x68, 0xCE, 0x3C,  //
                                   0, 0, 0, 1, 0x65, 0x88, 0x84}));
}

// The receive timings' gap timeout reaches the receiver: an access unit
// whose middle packet comes after the one behind it is given up at once
// with no wait, and completed with a long one. A keyframe after it shows
// that everything before was taken.
TEST_F(Driver, AGapWaitsForItsPacketAsLongAsTheReceiveTimingsSay) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap_timeout;
    std::size_t frames;  // the late unit's and the keyframe's, or only the latter
  };
  const Case cases[] = {{"no wait", 0ms, 1}, {"an hour", 1h, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    // Drops the previous case's connection, so that the host script cannot mistake it for the new
    // one.
    pc.reset();
    stop->store(false);
    options.video.gap_timeout = c.gap_timeout;
    options.video.idle_wakeup = 10ms;
    auto r = run(std::nullopt, [&](SignalingHost& h) -> asio::awaitable<void> {
      co_await offer_and_connect(h);
      // Two keyframe access units (SPS, PPS, IDR slice; the last with the
      // marker); the first one's PPS comes last.
      const auto packet = [](std::uint8_t seq, std::uint8_t ts, std::vector<std::uint8_t> nal, bool marker) {
        // A 12-byte header before the unit: the marker sits in the top bit of the second byte, and
        // sequence number and timestamp use just their low byte, which is enough for values up to
        // 6.
        std::vector<std::uint8_t> bytes = {0x80, static_cast<std::uint8_t>(marker ? 0xE0 : 0x60), 0, seq, 0, 0, 0, ts,
                                           0,    0,    0,    7};
        bytes.insert(bytes.end(), nal.begin(), nal.end());
        return webrtc::parse_rtp(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
      };
      // last_idr differs from idr in its final byte, 0x85 against 0x84, which is how the wait
      // below recognises the second access unit.
      const std::vector<std::uint8_t> sps = {0x67, 0x42, 0x00, 0x1F, 0x8C}, pps = {0x68, 0xCE, 0x3C},
                                      idr = {0x65, 0x88, 0x84}, last_idr = {0x65, 0x88, 0x85};
      // The sequence numbers arrive as 1, 3, 2, 4, 5, 6. With no wait, the arrival of 3 gives up
      // the first unit and 2 comes too late, leaving one frame. With an hour, 2 fills the gap and
      // both units come out.
      const std::optional<webrtc::RtpPacket> packets[] = {
          packet(1, 1, sps, false), packet(3, 1, idr, true),  packet(2, 1, pps, false),
          packet(4, 2, sps, false), packet(5, 2, pps, false), packet(6, 2, last_idr, true)};
      for (const auto& p : packets) {
        EXPECT_TRUE(p);
        if (p) pc->deliver_packet(*p);
      }
      co_await until([&] { return !frames.empty() && frames.back().back() == last_idr.back(); });
      stop->store(true);
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(frames.size(), c.frames);
  }
}

}  // namespace

namespace {

// A host that accepts the TCP connection and never answers the WebSocket
// handshake: the stop flag still ends the LAN entry promptly.
TEST(MediaEntry, StopEndsTheSessionWhileSignalingIsStillOpening) {
  asio::io_context io;
  auto acceptor = net::test::listen_loopback(io);
  // Keeps the accepted socket open. If it were destroyed at the end of the handler, the connection
  // would close and the handshake would fail by itself, with no need for the stop flag.
  std::optional<tcp::socket> held;
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
    if (!ec) held.emplace(std::move(s));
  });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  net::MediaSessionOptions options;
  // Signaling never opens, so a request for a connection would mean the session had started
  // without it. The error is returned just to satisfy the signature after the failure is recorded.
  options.create_peer_connection = [](asio::any_io_executor)
      -> lumaphore::Result<std::shared_ptr<webrtc::PeerConnection>, std::string> {
    ADD_FAILURE() << "no session may start";
    return lumaphore::Err(std::string("unexpected"));
  };
  Clock::time_point stopped;
  auto r = net::test::run_bounded(io, [&]() -> asio::awaitable<lumaphore::Result<void, MediaError>> {
    auto stopper = [&]() -> asio::awaitable<void> {
      while (!held) co_await media_sleep_for(5ms);
      // The TCP connection is known to be accepted by now; the extra time lets the viewer get into
      // the handshake, so that the stop hits it there.
      co_await media_sleep_for(50ms);
      stopped = Clock::now();
      stop->store(true);
    };
    auto entry = net::run_media_client_with_audio(net::test::loopback_addr(acceptor), test_key(),
                                                  [](net::ByteSpan) {}, nullptr, nullptr, stop, options);
    co_return co_await (std::move(entry) && stopper());
  });
  // Stopping while still connecting counts as a normal end, the same as stopping a running
  // session.
  EXPECT_TRUE(r.ok());
  // Prompt, where the unanswered handshake would hold it past the run's
  // bound; generous so that a loaded machine passes.
  EXPECT_LT(Clock::now() - stopped, 5s);
}

}  // namespace
