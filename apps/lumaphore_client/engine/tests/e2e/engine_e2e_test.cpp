// The whole engine end to end through its C boundary: the real
// liblumaphore_engine.so opened with dlopen, this test standing in for the
// user interface (the recording runtime and the dispatchers) and for the
// shell (the texture publisher), against the test host over local-network
// signaling with a session key. Runs in a fresh network namespace with only
// loopback and a veth pair inside it up: nothing leaves the machine.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine_calls.hpp"
#include "engine_driver.hpp"
#include "library_fixture.hpp"
#include "lumaphore/dev_stack/dev_stack.hpp"
#include "lumaphore/engine/boundary.h"
#include "lumaphore/engine/texture.h"
#include "lumaphore/network/lan_auth.hpp"
#include "lumaphore/protocol/audio.hpp"
#include "lumaphore/protocol/input.hpp"
#include "recording_runtime.hpp"

namespace lumaphore::engine::testing {
namespace {

using namespace e2e_driver;

// A folder of this run for the engine's log ($XDG_STATE_HOME), its
// account store ($XDG_CONFIG_HOME, a file store: no session bus) and home,
// set before the engine first reads them.
const std::filesystem::path& scratch() {
  // The initializer runs once per process, so the tests share one folder and one engine log. An
  // empty path means the folder could not be made, and SetUp asserts on that.
  static const std::filesystem::path dir = [] {
    // mkdtemp replaces the X characters in place, so it needs a writable string; the final path is
    // read from the same buffer afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "lumaphore-engine-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::filesystem::path();
    const std::filesystem::path made(pattern);
    ::setenv("XDG_STATE_HOME", (made / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (made / "config").c_str(), 1);
    ::setenv("HOME", made.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return made;
  }();
  return dir;
}

// Standard error, caught in a file while it lives (the C audio player's lines go there).
class StderrCapture {
 public:
  StderrCapture() : path_(scratch() / "stderr.txt") {
    // Text buffered before the capture is flushed first, otherwise it would end up in the file.
    // The duplicate of descriptor 2 is what restore() later puts back.
    std::fflush(stderr);
    saved_ = ::dup(2);
    // The file takes over descriptor 2 itself, so output written by the loaded library is caught
    // too, not just this program's own.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Also covers a test that leaves early on a failed ASSERT, so later tests get the real standard
  // error back.
  ~StderrCapture() { restore(); }
  // Rereads the file from its start through a separate stream, so it can be polled during the
  // capture and still works after restore().
  std::string text() {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void restore() {
    // saved_ is -1 once restored, which makes the destructor's call after an explicit restore() do
    // nothing.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// One second of a quiet stereo tone as the host sends it (16-bit PCM, 48 kHz), in 20 ms packets.
std::vector<protocol::AudioPacket> pcm_packets() {
  std::vector<protocol::AudioPacket> packets;
  // 50 packets of 960 frames are 48000 frames, one second at 48 kHz. With two channels of two
  // bytes, each packet holds 3840 bytes.
  for (int p = 0; p < 50; ++p) {
    protocol::AudioPacket packet;
    packet.format = protocol::AudioFormat::Pcm;
    for (int frame = 0; frame < 960; ++frame) {
      // A square wave with a period of 48 frames, 24 at 800 and 24 at -800, which is 1 kHz at this
      // rate. As 960 is a multiple of 48, the wave runs on unbroken from packet to packet.
      const auto sample = static_cast<std::int16_t>((frame % 48) < 24 ? 800 : -800);
      for (int channel = 0; channel < 2; ++channel) {
        // Low byte first: 800 is 0x0320 and goes out as 0x20, 0x03, while -800 is 0xFCE0 and goes
        // out as 0xE0, 0xFC.
        packet.data.push_back(static_cast<std::uint8_t>(sample & 0xFF));
        packet.data.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
      }
    }
    packets.push_back(std::move(packet));
  }
  return packets;
}

// Adds to the loaded engine the shell's exports and short calls that decode its answers. The tests
// share one process, so they compare counters and log text with values taken beforehand instead of
// expecting them to start from nothing.
class EngineE2E : public LoadedEngineTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch().empty());
    LoadedEngineTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // checked here before handle_ is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(e2e_driver::install_shell(handle_));
  }
  void TearDown() override {
    // Stops whatever session the test left running, also after a failed ASSERT. A Host local to
    // the test body is already destroyed by now, so such a session can outlive its host for a
    // moment.
    ASSERT_EQ(action_of(LUMAPHORE_FN_stop_video_session), LUMAPHORE_ACTION_SUCCESS);
    rt_.collect_all();
  }

  std::uint8_t action_of(std::int32_t id, const Args& args = {}) {
    const auto bytes = answer_of(id, args);
    // The first byte of an answer is its action; 0xff stands in for an answer with no bytes at
    // all.
    return bytes.empty() ? 0xff : bytes[0];
  }
  // The action is read first, so the caller gets the reader placed at the payload and must read
  // the fields in the order they were written. EXPECT is used because ASSERT cannot appear in a
  // function that returns a value.
  EnvelopeReader sync(std::int32_t id) {
    EnvelopeReader r(call_sync(engine_, id));
    EXPECT_EQ(r.action(), LUMAPHORE_ACTION_SUCCESS);
    return r;
  }
  // The tests below rely on these numbers: 0 idle, 1 running, 4 unauthorized, 5 failed.
  std::int32_t state() { return sync(LUMAPHORE_FN_video_session_state).i32(); }
  std::uint64_t published() { return sync(LUMAPHORE_FN_video_frames_published).u64(); }

  // The text (or the action) of an async call's answer.
  std::string error_of(std::int32_t id, const Args& args = {}) {
    EnvelopeReader r(answer_of(id, args));
    return r.action() == LUMAPHORE_ACTION_SUCCESS ? std::string("success") : r.text();
  }
  bool input_connected() {
    EnvelopeReader r(answer_of(LUMAPHORE_FN_is_input_session_connected));
    return r.action() == LUMAPHORE_ACTION_SUCCESS && r.u8() == 1;
  }
  // Registers a stream on a new port; its items arrive there.
  std::int64_t stream(std::int32_t id) {
    // The port number travels as decimal text, not as an integer argument.
    const auto sink = rt_.open_port();
    EXPECT_EQ(action_of(id, Args().text(std::to_string(sink))), LUMAPHORE_ACTION_SUCCESS);
    return sink;
  }
  // The next text item of a text stream.
  std::optional<std::string> next_text(std::int64_t port) {
    // An empty result covers both no item arriving and an item whose action is not success, so
    // callers comparing it with a text fail in either case.
    auto bytes = rt_.wait_next(port);
    if (!bytes) return std::nullopt;
    EnvelopeReader r(*bytes);
    if (r.action() != LUMAPHORE_ACTION_SUCCESS) return std::nullopt;
    return r.text();
  }

  static Args lan_start(const std::string& address, const network::SessionKey& key) {
    // The byte 1 announces the i32 after it, here 0 for the local network. A start that sends 0
    // for this byte must leave the i32 out, as the wrong-key test does.
    return Args().opt_text(address).u8(1).i32(0).opt_text(std::nullopt).opt_text(std::nullopt).opt_text(
        key.to_hex());
  }
  // Starts a local-network session with `host` and waits for `pictures` more published pictures.
  void start_and_see_pictures(Host& host, const network::SessionKey& key, std::uint64_t pictures = 10) {
    // Taken before the start, so pictures of an earlier session do not count towards the total.
    const auto before = published();
    ASSERT_EQ(action_of(LUMAPHORE_FN_start_video_session, lan_start(host.address(), key)), LUMAPHORE_ACTION_SUCCESS);
    // The text after the assertion is built only on failure, so the extra engine calls in it cost
    // nothing on a good run.
    ASSERT_TRUE(eventually([&] { return published() >= before + pictures; }, 20s))
        << "state " << state() << ", received " << sync(LUMAPHORE_FN_video_frames_received).u64();
  }

  static std::string log_text() {
    // Reads the whole log on each call, and gives an empty string while the file does not exist.
    // Tests note the size beforehand and cut the text there to see just their own lines.
    std::ifstream in(scratch() / "state" / "Lumaphore" / "client.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::size_t count_in(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Counts matches that do not overlap, as the search resumes behind each match. The needle must
    // not be empty: the step would be zero and the loop would not end.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }
};

TEST_F(EngineE2E, LanSessionWithASessionKeyStreamsTakesKeysAndStopsAtOnce) {
  const auto key = network::SessionKey::generate();
  Host host(key);
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(action_of(LUMAPHORE_FN_start_channel_input_session), LUMAPHORE_ACTION_SUCCESS);

  // The baseline for the leak check at the end: after the stop, the number of unreleased pictures
  // must return to this value.
  const auto live_before = shell().live_count();
  // Starts before the session, so the audio output's start line cannot be missed.
  StderrCapture system_log;
  const auto published_before = published();
  const auto started = Clock::now();
  const auto start_args = lan_start_args(host, key);
  ASSERT_EQ(action_of(LUMAPHORE_FN_start_video_session, start_args), LUMAPHORE_ACTION_SUCCESS);
  EXPECT_EQ(state(), 1) << "running";

  // Pictures decoded and published at the host's size.
  ASSERT_TRUE(eventually([&] { return published() >= published_before + 10; }, 20s))
      << "state " << state() << ", received " << sync(LUMAPHORE_FN_video_frames_received).u64();
  std::cout << "start to 10th published picture: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";
  EXPECT_EQ(shell().last_width.load(), kWidth);
  EXPECT_EQ(shell().last_height.load(), kHeight);
  {
    // The first byte says whether a size is known; width and height follow only then, which is why
    // it is asserted before they are read.
    auto size = sync(LUMAPHORE_FN_video_frame_size);
    ASSERT_EQ(size.u8(), 1);
    EXPECT_EQ(size.u32(), kWidth);
    EXPECT_EQ(size.u32(), kHeight);
  }
  // The route is the local network.
  ASSERT_TRUE(eventually(
      [&] {
        // The route number is read only when the first byte says there is a link; 0 is the same
        // value the start arguments use for the local network.
        auto link = sync(LUMAPHORE_FN_video_link);
        return link.u8() == 1 && link.i32() == 0;
      },
      5s));
  // Display timing is measured.
  EXPECT_TRUE(eventually([&] { return sync(LUMAPHORE_FN_video_display_timing).u8() == 1; }, 5s));
  EXPECT_EQ(sync(LUMAPHORE_FN_is_video_stream_active).u8(), 1);

  // A key down and up reach the host in order ('a': usage 0x04, scan 0x1E).
  ASSERT_EQ(action_of(LUMAPHORE_FN_send_key_event, Args().u32(0x04).boolean(true).u32(0)), LUMAPHORE_ACTION_SUCCESS);
  ASSERT_EQ(action_of(LUMAPHORE_FN_send_key_event, Args().u32(0x04).boolean(false).u32(0)), LUMAPHORE_ACTION_SUCCESS);
  ASSERT_TRUE(eventually(
      [&] {
        // Rebuilt on every poll from the host's events. Comparing the whole list means a repeated
        // or swapped key event fails the check, not just a missing one.
        std::vector<protocol::KeyDirection> seen;
        for (const auto& e : host.test_host().input_events()) {
          if (const auto* k = std::get_if<protocol::ScanCodeEvent>(&e.value); k != nullptr && k->scan == 0x1E) {
            seen.push_back(k->direction);
          }
        }
        return seen == std::vector<protocol::KeyDirection>{protocol::KeyDirection::Down, protocol::KeyDirection::Up};
      },
      5s));

  // The host's sound reaches the output (the null output where there is no sound card).
  for (const auto& packet : pcm_packets()) {
    // The packet is captured by copy because the lambda runs later on the host's loop, after the
    // loop variable here is gone.
    host.post([packet](test_host::TestHost& h) { (void)h.send_audio(packet); });
  }
  const auto output_started = [&] {
    const std::string text = system_log.text();
    return text.find("] ALSA output started") != std::string::npos ||
           text.find("] null audio output (no sound device) started") != std::string::npos;
  };
  EXPECT_TRUE(eventually(output_started, 5s)) << system_log.text();

  // Stop: idle at once, the session's threads gone within 3 s.
  ASSERT_EQ(action_of(LUMAPHORE_FN_stop_video_session), LUMAPHORE_ACTION_SUCCESS);
  // Read directly after the stop's answer, without polling: the state must be idle by the time the
  // stop returns, even if threads are still winding down.
  EXPECT_EQ(state(), 0) << "idle";
  EXPECT_TRUE(eventually([] { return threads_named("lumaphore-vsess") == 0; }, 3s));
  // Only the decode thread keeps the workers' name.
  EXPECT_TRUE(eventually([] { return threads_named("lumaphore-video") <= 1; }, 3s));
  EXPECT_EQ(sync(LUMAPHORE_FN_video_frame_size).u8(), 0);
  // The second look comes after the session's threads are gone, so a late state write by one of
  // them would show here.
  EXPECT_EQ(state(), 0) << "the stopped thread wrote nothing";
  EXPECT_TRUE(eventually([&] { return shell().live_count() == live_before; }, 3s))
      << "pictures still alive after the stop: " << shell().live_count() - live_before;
  // Standard error goes back to normal first; the captured text stays in the file and can still be
  // searched.
  system_log.restore();
  EXPECT_NE(system_log.text().find("Audio player stopped and disposed"), std::string::npos);
  ASSERT_EQ(action_of(LUMAPHORE_FN_stop_input_session), LUMAPHORE_ACTION_SUCCESS);
}

// A cursor stream item: the reset (no shape, no position) or a position.
struct CursorItem {
  bool reset = false;
  std::optional<std::array<double, 2>> position;
};
std::optional<CursorItem> next_cursor(RecordingRuntime& rt, std::int64_t port) {
  auto bytes = rt.wait_next(port);
  if (!bytes) return std::nullopt;
  EnvelopeReader r(*bytes);
  if (r.action() != LUMAPHORE_ACTION_SUCCESS) return std::nullopt;
  CursorItem item;
  // The first byte marks a shape and the second a position. A shape returns with neither field
  // set, so the test's check for a position fails on it instead of taking it for a move.
  if (r.u8() == 1) return item;  // a shape: not looked into here
  if (r.u8() == 0) {
    item.reset = true;
    return item;
  }
  const double x = r.f64();
  const double y = r.f64();
  item.position = std::array<double, 2>{x, y};
  return item;
}

TEST_F(EngineE2E, HostStreamsAndReplaysAcrossAReconnect) {
  // The streams are opened once, before any host exists, and keep their ports through both rounds;
  // this is what lets the test see items from two sessions on one sink.
  const auto cursor = stream(LUMAPHORE_FN_host_cursor_stream);
  const auto clipboard = stream(LUMAPHORE_FN_host_clipboard_stream);
  const auto ime = stream(LUMAPHORE_FN_ime_state_stream);
  EXPECT_EQ(next_text(ime), "english") << "a new input-method sink hears the state now in force";
  // Sent while no session is running, so the host can see the viewport and the preferences only if
  // the engine keeps them and sends them when a session connects.
  ASSERT_EQ(action_of(LUMAPHORE_FN_send_viewport, Args().u32(1280).u32(720).u16(200)), LUMAPHORE_ACTION_SUCCESS);
  ASSERT_EQ(action_of(LUMAPHORE_FN_send_stream_preferences, Args().text("high").text("adpcm")),
            LUMAPHORE_ACTION_SUCCESS);
  // The same settings as the host should receive them: "high" becomes HighQuality and "adpcm"
  // becomes DataSaver.
  const protocol::InputEvent viewport{protocol::InputEvent::Viewport{1280, 720, 200}};
  const protocol::InputEvent preferences{protocol::StreamPreferences{protocol::VideoQualityMode::HighQuality,
                                                                     protocol::AudioQualityPreference::DataSaver}};
  const auto replayed = [](Host& host, const protocol::InputEvent& event) {
    return eventually(
        [&] {
          // Searches all events the host has so far. Each round has its own Host, so a match in
          // the second round cannot be left over from the first.
          const auto events = host.test_host().input_events();
          return std::find(events.begin(), events.end(), event) != events.end();
        },
        5s);
  };
  const auto opted_in = [](Host& host) {
    return eventually(
        [&] {
          for (const auto& e : host.test_host().input_events())
            if (e.is<protocol::InputEvent::PointerOptIn>()) return true;
          return false;
        },
        5s);
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first connection" : "after a reconnect");
    const auto key = network::SessionKey::generate();
    Host host(key);
    ASSERT_TRUE(host.ok());
    start_and_see_pictures(host, key, 1);
    ASSERT_TRUE(eventually([&] { return input_connected(); }, 5s));

    // The cached viewport and preferences reach every new session.
    EXPECT_TRUE(replayed(host, viewport));
    EXPECT_TRUE(replayed(host, preferences));

    // The cursor stream starts over with a reset, then the host's cursor.
    auto first = next_cursor(rt_, cursor);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->reset);
    // Waits until the viewer has asked for the pointer, so the position below is sent only after
    // the request has reached the host.
    ASSERT_TRUE(opted_in(host));
    host.post([](test_host::TestHost& h) {
      (void)h.send_host_event(protocol::HostEvent{protocol::HostEvent::CursorPosition{32767, 65535, true}});
      (void)h.send_host_event(protocol::HostEvent{protocol::HostEvent::Clipboard{"붙여넣기"}});
    });
    auto moved = next_cursor(rt_, cursor);
    ASSERT_TRUE(moved && moved->position);
    // The 16-bit coordinates arrive as fractions of 65535: 32767 becomes just under 0.5 and 65535
    // exactly 1.0.
    EXPECT_DOUBLE_EQ((*moved->position)[0], 32767 / 65535.0);
    EXPECT_DOUBLE_EQ((*moved->position)[1], 1.0);
    EXPECT_EQ(next_text(clipboard), "붙여넣기");

    // The host's input-method answer reaches the input-method stream.
    const std::string layout = round == 0 ? "korean" : "japanese";
    // The layout differs between the rounds, so an answer left from the first round cannot pass
    // for the second one's.
    EXPECT_EQ(error_of(LUMAPHORE_FN_send_ime_command, Args().text("set:" + layout)), "success");
    EXPECT_EQ(next_text(ime), layout);

    ASSERT_EQ(action_of(LUMAPHORE_FN_stop_video_session), LUMAPHORE_ACTION_SUCCESS);
    EXPECT_TRUE(eventually([] { return threads_named("lumaphore-vsess") == 0; }, 3s));
  }
  // Each round has read one reset, one position and one clipboard text. Empty queues show that
  // nothing was delivered twice.
  EXPECT_EQ(rt_.queued(cursor), 0u);
  EXPECT_EQ(rt_.queued(clipboard), 0u);
  ASSERT_EQ(action_of(LUMAPHORE_FN_stop_input_session), LUMAPHORE_ACTION_SUCCESS);
}

TEST_F(EngineE2E, AHostFallingSilentIsAskedForAKeyframeAndPicturesComeBack) {
  const auto key = network::SessionKey::generate();
  // The host sends keyframes only when asked: the pictures come back by the
  // viewer's own request.
  // The host counts the link as lost only after 5 s of silence, so a late
  // wake-up of this thread after the 700 ms below cannot end the host's side.
  Host host(key, /*mark_latency=*/false, webrtc::SenderOptions{}.keyframe_interval, {300ms, 5s});
  ASSERT_TRUE(host.ok());
  start_and_see_pictures(host, key);
  // Starting up may already have caused keyframe requests, so only the growth from here on counts
  // as a reaction to the silence.
  const auto requests_before = host.test_host().connection().received_rtcp().picture_loss;
  const auto log_before = log_text().size();

  // Silent for well under the host's link-loss limit, which would end its side.
  host.test_host().connection().set_faults({.drop_every = 0, .reorder_every = 0, .outage = true});
  const auto silent_from = published();
  std::this_thread::sleep_for(700ms);
  // The limit of 15 lies between none and the 21 pictures of a normal 700 ms, leaving room for
  // pictures already on their way when the outage began.
  EXPECT_LT(published(), silent_from + 15) << "the host is silent (700 ms bring 21 pictures)";
  host.test_host().connection().set_faults({});

  // Counted from after the outage is lifted, so pictures that trickled in during the silence do
  // not help to reach the ten.
  const auto back = published();
  ASSERT_TRUE(eventually([&] { return published() >= back + 10; }, 10s))
      << "pictures come back; frames received " << sync(LUMAPHORE_FN_video_frames_received).u64() << ", decoded "
      << sync(LUMAPHORE_FN_video_frames_decoded).u64();
  EXPECT_GT(host.test_host().connection().received_rtcp().picture_loss, requests_before)
      << "the viewer asked the host for a keyframe to heal the gap";
  EXPECT_EQ(state(), 1) << "still running";
  const auto log = log_text().substr(log_before);
  // The restart count is only printed: the test requires pictures and a keyframe request, not a
  // particular number of decoder restarts.
  std::cout << "after the silence: " << count_in(log, "video decoder restart") << " decoder restart(s), "
            << host.test_host().connection().received_rtcp().picture_loss - requests_before
            << " keyframe request(s) at the host\n";
}

TEST_F(EngineE2E, APictureSizeChangeMidStreamIsDecodedAndPublishedAtTheNewSize) {
  const auto key = network::SessionKey::generate();
  Host host(key);
  ASSERT_TRUE(host.ok());
  start_and_see_pictures(host, key);
  EXPECT_EQ(shell().last_width.load(), kWidth);
  EXPECT_EQ(shell().last_height.load(), kHeight);

  constexpr std::uint32_t kNewWidth = 480;
  constexpr std::uint32_t kNewHeight = 272;
  // Written on the host's loop and read by this thread, hence atomic. It turns true only if the
  // host accepted the new size.
  std::atomic<bool> changed{false};
  host.post([&](test_host::TestHost& h) {
    changed = h.connection().set_picture_size(static_cast<int>(kNewWidth), static_cast<int>(kNewHeight)).ok();
  });
  ASSERT_TRUE(eventually([&] { return changed.load(); }, 10s));
  // publish() stores width and height one after the other, so both are polled together until they
  // match the new size.
  ASSERT_TRUE(eventually(
      [&] { return shell().last_width.load() == kNewWidth && shell().last_height.load() == kNewHeight; }, 10s))
      << "published at " << shell().last_width.load() << "x" << shell().last_height.load();
  auto size = sync(LUMAPHORE_FN_video_frame_size);
  ASSERT_EQ(size.u8(), 1);
  EXPECT_EQ(size.u32(), kNewWidth);
  EXPECT_EQ(size.u32(), kNewHeight);
  // A fresh count after the new size was seen, to show that the stream goes on past the first
  // picture of that size.
  const auto after = published();
  EXPECT_TRUE(eventually([&] { return published() >= after + 10; }, 5s)) << "pictures keep coming";
  EXPECT_EQ(state(), 1);
}

TEST_F(EngineE2E, AClosedPortWithShortRetriesEndsFailed) {
  std::string address;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The address is noted while the acceptor is open and
    // outlives it, leaving a port on which nothing listens.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    address = e2e::address(acceptor);
  }  // closed: connections are refused
  ::setenv("LUMAPHORE_VIDEO_RETRY", "4,20", 1);
  const auto before = log_text().size();
  // The start itself is answered with success even though nobody listens; the failure appears
  // later in the state. The retry setting is in the environment only around this call.
  ASSERT_EQ(action_of(LUMAPHORE_FN_start_video_session, lan_start(address, network::SessionKey::generate())),
            LUMAPHORE_ACTION_SUCCESS);
  ::unsetenv("LUMAPHORE_VIDEO_RETRY");
  ASSERT_TRUE(eventually([&] { return state() == 5; }, 10s)) << "failed, state " << state();
  EXPECT_TRUE(eventually([] { return threads_named("lumaphore-vsess") == 0; }, 3s));
  const auto log = log_text().substr(before);
  // Four attempts in all mean three retry lines, since the first attempt is no retry, and a single
  // line for giving up.
  EXPECT_EQ(count_in(log, "video session attempt "), 4u) << log;
  EXPECT_EQ(count_in(log, "retrying WebRTC media client (attempt "), 3u);
  EXPECT_EQ(count_in(log, "video session gave up after 4 attempt(s)"), 1u);
}

TEST_F(EngineE2E, RelayedThroughTheCoordinatorAfterSigningIn) {
  dev_stack::DevStackOptions options;
  // Port 0 leaves the choice to the system, so the address has to be taken from base_url() once
  // the stack is up.
  options.port = 0;
  options.width = static_cast<int>(kWidth);
  options.height = static_cast<int>(kHeight);
  auto started = dev_stack::DevStack::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  auto stack = std::move(started).value();
  const auto base = stack->base_url();
  const auto& hosts = stack->hosts();
  const auto relayed = std::find_if(hosts.begin(), hosts.end(), [](const auto& h) { return h.relayed; });
  ASSERT_NE(relayed, hosts.end());

  // Signed out, a relayed start fails at once.
  const auto relayed_start = Args().opt_text(std::nullopt).u8(1).i32(1).opt_text(base).opt_text(relayed->device_id).opt_text(
      std::nullopt);
  // This start carries no host address and no session key, but route 1, the coordinator's URL and
  // the device id. Being signed out does not make the call fail: it succeeds, and state 5 follows.
  ASSERT_EQ(action_of(LUMAPHORE_FN_start_video_session, relayed_start), LUMAPHORE_ACTION_SUCCESS);
  ASSERT_TRUE(eventually([&] { return state() == 5; }, 10s)) << "failed, state " << state();

  // Sign in, register, ask the host, then the session through the coordinator.
  ASSERT_EQ(error_of(LUMAPHORE_FN_login, Args().text("dev@lumaphore.local").opt_text(base)), "success");
  EnvelopeReader registered(answer_of(LUMAPHORE_FN_register_this_device, Args().text("Engine e2e").opt_text(base)));
  ASSERT_EQ(registered.action(), LUMAPHORE_ACTION_SUCCESS);
  // The host is asked before the session starts, so the second start differs from the failed one
  // only in what was done in between; its arguments are the same.
  EXPECT_EQ(error_of(LUMAPHORE_FN_request_session_connect, Args().text(relayed->device_id).opt_text(base)), "success");
  const auto before = published();
  ASSERT_EQ(action_of(LUMAPHORE_FN_start_video_session, relayed_start), LUMAPHORE_ACTION_SUCCESS);
  ASSERT_TRUE(eventually([&] { return published() >= before + 10; }, 30s))
      << "state " << state() << ", received " << sync(LUMAPHORE_FN_video_frames_received).u64();
  EXPECT_EQ(shell().last_width.load(), kWidth);
  EXPECT_EQ(shell().last_height.load(), kHeight);
  EXPECT_EQ(state(), 1);
  // Ties the pictures to the relayed host: the stack must have served at least one session for
  // this device id.
  EXPECT_GE(stack->sessions_served(relayed->device_id), 1u);
  ASSERT_EQ(action_of(LUMAPHORE_FN_stop_video_session), LUMAPHORE_ACTION_SUCCESS);
  EXPECT_TRUE(eventually([] { return threads_named("lumaphore-vsess") == 0; }, 3s));
}

TEST_F(EngineE2E, AWrongSessionKeyEndsUnauthorized) {
  Host host(network::SessionKey::generate());
  const auto other = network::SessionKey::generate();
  // Here the byte 0 leaves the route out and no i32 follows, so the start does not name the local
  // network explicitly.
  const auto args = Args().opt_text(host.address()).u8(0).opt_text(std::nullopt).opt_text(std::nullopt).opt_text(
      other.to_hex());
  ASSERT_EQ(action_of(LUMAPHORE_FN_start_video_session, args), LUMAPHORE_ACTION_SUCCESS);
  // The key is not checked by the start call, which succeeds; the mismatch shows up once the host
  // is contacted, as state 4 and not as the general failure 5.
  EXPECT_TRUE(eventually([&] { return state() == 4; }, 10s)) << "unauthorized, state " << state();
  EXPECT_TRUE(eventually([] { return threads_named("lumaphore-vsess") == 0; }, 3s));
}

TEST_F(EngineE2E, AStartWithoutAKeyIsRefusedWithItsText) {
  const auto args = Args().opt_text(std::nullopt).u8(0).opt_text(std::nullopt).opt_text(std::nullopt).opt_text(
      std::nullopt);
  // Unlike a wrong key, a missing one is reported in the answer to the start itself, and the state
  // stays idle because no session begins.
  EnvelopeReader r(answer_of(LUMAPHORE_FN_start_video_session, args));
  ASSERT_EQ(r.action(), LUMAPHORE_ACTION_ERROR);
  EXPECT_EQ(r.text(), "LAN session needs the host-approved session key");
  EXPECT_EQ(state(), 0);
}

}  // namespace
}  // namespace lumaphore::engine::testing
