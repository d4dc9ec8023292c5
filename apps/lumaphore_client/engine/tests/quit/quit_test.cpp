// The engine's quit (lumaphore_end_video_sessions) within its bound, while
// what it ends is held: a media stack preparation that hangs. The quit
// ends the input thread for good, so these tests have a program of their
// own; each holds only what it needs, and lets it all go before it ends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "../identity/identity_test_support.hpp"
#include "bridge/api.hpp"
#include "core/quitting.hpp"
#include "lumaphore/engine/quit.h"
#include "media/media.hpp"
#include "session/video_session.hpp"

namespace lumaphore::engine::testing {
namespace {

namespace asio = boost::asio;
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

// Holds whatever waits on it until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// The quit on a thread of its own. Its bound is long; a quit that waits for
// what is held would only return once the test lets it go.
class Quit {
 public:
  explicit Quit(std::chrono::milliseconds bound)
      : answer_(std::async(std::launch::async, [bound] {
          return lumaphore_end_video_sessions(static_cast<std::uint32_t>(bound.count()));
        })) {}
  // Whether it returned within `limit` (a safety net, not a measure).
  bool returned(std::chrono::milliseconds limit = 20000ms) {
    return answer_.wait_for(limit) == std::future_status::ready;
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

// The media stack's preparation hangs (a plug-in scan that never ends), and
// a session started meanwhile waits for it (the scripted attempt waits as a
// connection's own set-up does, inside the stack). The quit stops the
// session, whose thread ends, and does not wait for the preparation: it
// returns at once, saying that something still runs.
TEST_F(QuitTest, AHungStackPreparationHoldsNeitherTheQuitNorASessionStartedDuringIt) {
  auto gate = std::make_shared<Gate>();
  media::detail::set_stack_preparer([gate]() -> Result<void, std::string> {
    gate->wait();
    return {};
  });
  media::enable_stack_preparation();
  ASSERT_TRUE(media::begin_stack_preparation());
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      gate->open();
      EXPECT_TRUE(eventually([] { return media::stack_preparations_running() == 0; }));
      EXPECT_TRUE(eventually([] { return session::live_session_threads() == 0; }));
    }
  } release{gate};

  session::SessionConfig config;
  config.timings.cancel_poll = 1ms;
  config.timings.cancel_grace = 30ms;
  config.attempt = [gate](const session::SessionInput&, const session::Sinks&,
                          std::uint64_t) -> asio::awaitable<MediaResult> {
    gate->wait();  // as the stack's own set-up waits for the running preparation
    co_return MediaResult{};
  };
  session::detail::set_config(config);
  ASSERT_TRUE(api::start_video_session(std::string("127.0.0.1:9"), std::nullopt, std::nullopt, std::nullopt,
                                       std::string(kKey))
                  .ok());
  // The session waits for the preparation: off its runtime (as the log
  // says), or inside the attempt's set-up.
  ASSERT_TRUE(eventually([&] {
    return log_count("waiting for the media stack's preparation") == 1 || gate->waiting() > 1;
  }));

  media::detail::set_stack_preparation_hang_limit(0ms);  // it has run longer than any healthy one
  Quit quit(60000ms);
  if (!quit.returned()) {
    gate->open();  // lets the quit end before the test does
    FAIL() << "the quit waited for the preparation or the session";
  }
  EXPECT_EQ(quit.answer(), 0) << "the preparation still runs";
  EXPECT_EQ(session::live_session_threads(), 0);
  EXPECT_EQ(media::stack_preparations_running(), 1);
  EXPECT_EQ(log_count("the media stack's preparation hangs; the quit does not wait for it"), 1u) << log_text();
}

}  // namespace
}  // namespace lumaphore::engine::testing
