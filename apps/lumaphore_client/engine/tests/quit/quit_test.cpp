// The engine's quit (lumaphore_end_video_sessions) within its bound, while
// what it ends is held: a media stack preparation that hangs, a sound device
// that keeps its stop, a keyboard capture that keeps its thread. The quit
// ends the input thread for good, so these tests have a program of their
// own; each holds only what it needs, and lets it all go before it ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "../identity/identity_test_support.hpp"
#include "../support/hung_stack_preparation.hpp"
#include "bridge/api.hpp"
#include "core/quitting.hpp"
#include "input/capture_bridge.hpp"
#include "lumaphore/audio_output/audio_output.hpp"
#include "lumaphore/engine/quit.h"
#include "media/audio_player.hpp"
#include "media/media.hpp"
#include "session/video_session.hpp"

namespace lumaphore::engine::testing {
namespace {

namespace asio = boost::asio;
namespace ao = platform::audio_output;
using namespace std::chrono_literals;
using network::MediaResult;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The quit on a thread of its own. Its bound is long; a quit that waits for
// what is held would only return once the test lets it go.
class Quit {
 public:
  explicit Quit(std::chrono::milliseconds bound)
      : answer_(std::async(std::launch::async, [bound] {
          return lumaphore_end_video_sessions(static_cast<std::uint32_t>(bound.count()));
        })) {}
  // Whether it returned within a safety net's time (not a measure); when it
  // did not, `held` is opened so that it ends before the test does.
  bool returned_unless_held(Gate& held) {
    if (answer_.wait_for(20000ms) == std::future_status::ready) return true;
    held.open();
    return false;
  }
  std::int32_t answer() { return answer_.get(); }

 private:
  std::future<std::int32_t> answer_;
};

class QuitTest : public IdentityTest {
 protected:
  void TearDown() override {
    session::detail::set_config(std::nullopt);
    media::detail::reset_stack_preparation();
    quitting::detail::reset_for_tests();
    IdentityTest::TearDown();
  }
};

// The media stack's preparation has run far longer than a healthy one does
// (a first run on a cold disk, or a plug-in scan that never ends). The quit
// waits for it however long it has run: one that ends meanwhile lets the
// quit end cleanly; one still running holds the quit to its deadline, and
// the quit says so. A session started meanwhile waits for the preparation
// (the scripted attempt waits as a connection's own set-up does, inside the
// stack); the quit stops it, and its thread ends.
TEST_F(QuitTest, AStackPreparationIsWaitedForUpToTheQuitsDeadlineWhateverItsAge) {
  struct Case {
    const char* name;
    bool session;
    std::chrono::milliseconds bound;
    bool let_go;  // once the quit has begun and no session thread is left
    std::int32_t answer;
    std::size_t said;  // the warning about the preparation at the deadline
  };
  const Case cases[] = {
      {"it ends during the quit", true, 60000ms, true, 1, 0},
      {"it still runs at the deadline", false, 300ms, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct ThreadsEnd {
      ~ThreadsEnd() { EXPECT_TRUE(eventually([] { return session::live_session_threads() == 0; })); }
    } threads_end;  // once the preparation below is let go
    quitting::detail::reset_for_tests();  // the case before quit
    HungStackPreparation preparation;
    ASSERT_TRUE(preparation.began());
    const auto& gate = preparation.gate();

    session::SessionConfig config;
    config.timings.cancel_poll = 1ms;
    config.timings.cancel_grace = 30ms;
    config.attempt = [gate](const session::SessionInput&, const session::Sinks&,
                            std::uint64_t) -> asio::awaitable<MediaResult> {
      gate->wait();  // as the stack's own set-up waits for the running preparation
      co_return MediaResult{};
    };
    session::detail::set_config(config);
    const auto waits = log_count("waiting for the media stack's preparation");
    const auto said = log_count("the media stack's preparation still runs at the quit's deadline, ");
    if (c.session) {
      ASSERT_TRUE(api::start_video_session(std::string("127.0.0.1:9"), std::nullopt, std::nullopt, std::nullopt,
                                           std::string(kKey))
                      .ok());
      // The session waits for the preparation: off its runtime (as the log
      // says), or inside the attempt's set-up.
      ASSERT_TRUE(eventually([&] {
        return log_count("waiting for the media stack's preparation") == waits + 1 || gate->waiting() > 1;
      }));
    }

    preparation.age(std::chrono::hours(1));
    const auto began = std::chrono::steady_clock::now();
    Quit quit(c.bound);
    if (c.let_go) {
      ASSERT_TRUE(eventually([] { return quitting::begun() && session::live_session_threads() == 0; }));
      gate->open();
    }
    ASSERT_TRUE(quit.returned_unless_held(*gate)) << "the quit waited past its deadline";
    EXPECT_EQ(quit.answer(), c.answer);
    EXPECT_EQ(log_count("the media stack's preparation still runs at the quit's deadline, "), said + c.said)
        << log_text();
    if (!c.let_go) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, c.bound) << "the quit did not wait for the preparation";
      EXPECT_EQ(media::stack_preparations_running(), 1);
    }
  }
}

// A sound output whose stop the device keeps until the gate opens.
class HeldOutputs final : public ao::OutputFactory {
 public:
  explicit HeldOutputs(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::string_view name() const override { return "held audio output"; }
  Result<std::unique_ptr<ao::Output>, std::int32_t> new_output(ao::StreamFormat, ao::BufferDone) override {
    return std::unique_ptr<ao::Output>(std::make_unique<Output>(gate_));
  }

 private:
  class Output final : public ao::Output {
   public:
    explicit Output(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    Result<ao::Buffer*, std::int32_t> allocate_buffer(std::uint32_t capacity) override {
      auto& held = buffers_.emplace_back(std::make_unique<Held>());
      held->bytes.resize(capacity);
      held->buffer = ao::Buffer{held->bytes.data(), capacity, 0};
      return &held->buffer;
    }
    std::int32_t enqueue(ao::Buffer*) override { return 0; }
    std::int32_t start() override { return 0; }
    void stop() override { gate_->wait(); }

   private:
    struct Held {
      std::vector<std::uint8_t> bytes;
      ao::Buffer buffer;
    };
    std::shared_ptr<Gate> gate_;
    std::vector<std::unique_ptr<Held>> buffers_;
  };
  std::shared_ptr<Gate> gate_;
};

// A keyboard capture whose channel holds its reader once forwarding was
// turned off (the stop), until the gate opens.
class HeldCaptureSystem final : public input::CaptureSystem {
 public:
  explicit HeldCaptureSystem(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::unique_ptr<input::KeyCapture> open(bool) override { return std::make_unique<Capture>(*this); }
  bool installed() const override { return true; }
  bool set_forwarding(bool on) override {
    std::lock_guard lock(mutex_);
    const bool old = forwarding_;
    forwarding_ = on;
    if (old && !on) stopped_ = true;
    return old;
  }
  bool settled() const override { return false; }
  std::string_view tap_name() const override { return "held tap"; }
  int released() const { return released_.load(); }

 private:
  class Capture final : public input::KeyCapture {
   public:
    explicit Capture(HeldCaptureSystem& owner) : owner_(owner) {}
    ~Capture() override { owner_.released_.fetch_add(1); }
    lumaphore::input::Received<protocol::InputEvent> recv_timeout(std::chrono::milliseconds timeout) override {
      if (owner_.stopped()) {
        owner_.gate_->wait();
      } else {
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
      }
      return {lumaphore::input::RecvStatus::Timeout, std::nullopt};
    }
    bool installed() const override { return true; }

   private:
    HeldCaptureSystem& owner_;
  };
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  std::shared_ptr<Gate> gate_;
  mutable std::mutex mutex_;
  bool forwarding_ = false;
  bool stopped_ = false;
  std::atomic<int> released_{0};
};

// The sound device keeps the audio stop and the keyboard capture keeps the
// capture's thread in its drain, both for good: the quit still returns
// within its bound, saying that something still runs, and both end once
// let go.
TEST_F(QuitTest, TheAudioStopAndTheCaptureDrainEndWithinTheQuitsBound) {
  auto gate = std::make_shared<Gate>();
  HeldOutputs outputs(gate);
  HeldCaptureSystem capture(gate);
  media::audio_player().set_outputs(outputs);
  input::set_capture_system(&capture);
  struct Release {
    std::shared_ptr<Gate> gate;
    HeldCaptureSystem& capture;
    ~Release() {
      gate->open();
      EXPECT_TRUE(eventually([] { return media::audio_stops_running() == 0; }));
      EXPECT_TRUE(eventually([&] { return capture.released() == 1; }));
      media::audio_player().set_outputs(ao::system_outputs());
      input::set_capture_system(nullptr);
    }
  } release{gate, capture};

  ASSERT_TRUE(media::start_audio_player(1));
  ASSERT_TRUE(input::start_macos_capture_bridge().ok());
  (void)capture.set_forwarding(true);

  Quit quit(300ms);
  ASSERT_TRUE(quit.returned_unless_held(*gate)) << "the quit waited for the audio stop or the capture's thread";
  EXPECT_EQ(quit.answer(), 0) << "the audio stop and the capture's thread still run";
  EXPECT_GT(media::audio_stops_running(), 0);
  EXPECT_EQ(capture.released(), 0);
}

}  // namespace
}  // namespace lumaphore::engine::testing
