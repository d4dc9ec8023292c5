#pragma once

// What stands in for the user interface and the shell around the real
// engine library, and the test host serving it over local-network
// signaling: shared by the engine's end-to-end tests and its benchmark.
// Used inside a network namespace of its own with loopback and a veth pair
// (10.213.0.1, 10.213.0.2) up: the engine gathers ICE candidates the
// product's way, which leaves loopback out; the host pins its candidates to
// one end of the pair.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine_calls.hpp"
#include "lumaphore/engine/texture.h"
#include "thread_names.hpp"
#include "lumaphore/network/lan_auth.hpp"
#include "lumaphore/test_host/signaling_host.hpp"
#include "lumaphore/test_host/test_host.hpp"
#include "media_e2e.hpp"

namespace lumaphore::engine::testing::e2e_driver {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHostAddress = "10.213.0.2";
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;

// dlopen of the library (once per process); null with the error on stderr.
inline void* open_engine() { return open_engine_library(LUMAPHORE_ENGINE_LIBRARY); }


template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The shell's side of the texture: keeps nothing, records sizes.
using ReleaseFn = void (*)(LumaphorePixelBuffer*);
using SizeFn = std::uint32_t (*)(const LumaphorePixelBuffer*);
struct Shell {
  ReleaseFn release = nullptr;
  SizeFn width = nullptr;
  SizeFn height = nullptr;
  void (*marked)() = nullptr;
  void (*copied)() = nullptr;
  std::int64_t (*live_count)() = nullptr;  // pictures handed out and not yet released
  std::atomic<int> pictures{0};
  std::atomic<std::uint32_t> last_width{0};
  std::atomic<std::uint32_t> last_height{0};
};
inline Shell& shell() {
  static Shell s;
  return s;
}
inline void publish(LumaphorePixelBuffer* picture) {
  auto& s = shell();
  s.last_width.store(s.width(picture));
  s.last_height.store(s.height(picture));
  s.pictures.fetch_add(1);
  s.release(picture);  // the shell gives the engine's reference back before returning
  // The toolkit was told and drew the picture.
  s.marked();
  s.copied();
}

// The host's side: the test host and its LAN signaling on its own loop.
class Host {
 public:
  // `mark_latency`: the host puts latency markers into its frames;
  // `keyframe_interval` in frames (by default keyframes come only on request).
  // `liveness`: when the host counts the link as down and as lost.
  explicit Host(network::SessionKey key, bool mark_latency = false,
                unsigned keyframe_interval = webrtc::SenderOptions{}.keyframe_interval,
                webrtc::LivenessTimeouts liveness = {300ms, 900ms})
      : key_(std::move(key)), acceptor_(e2e::listen(io_)) {
    test_host::TestHostOptions options{e2e::loopback_config(liveness), {}};
    options.mark_latency = mark_latency;
    options.config.addresses.local_addresses = {asio::ip::make_address(kHostAddress)};
    options.sender.width = kWidth;
    options.sender.height = kHeight;
    options.sender.keyframe_interval = keyframe_interval;
    auto host = test_host::TestHost::create(io_.get_executor(), options);
    if (host.ok()) host_ = *host;
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          auto accept = test_host::accept_signaling(acceptor_);
          auto signaling = co_await std::move(accept);
          if (!signaling.ok()) co_return;
          served_.emplace(host_, network::MediaSignaling::host(std::move(signaling).value()),
                          test_host::HostSignalingOptions{key_, test_host::AuthFault::None});
          auto run = served_->run();
          co_await std::move(run);
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Host() {
    // The close ends on the host's loop once the pipeline is gone: the loop
    // runs until then (a loop stopped earlier would be posted to after it
    // is gone).
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(io_, [this, closed] {
      if (served_) served_->stop();
      acceptor_.close();
      if (host_) {
        host_->close([closed] { closed->set_value(); });
      } else {
        closed->set_value();
      }
    });
    if (done.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "the test host did not close in 30 s";
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return host_ != nullptr; }
  // Runs `f` on the host's loop, with the host.
  void post(std::function<void(test_host::TestHost&)> f) {
    asio::post(io_, [this, f = std::move(f)] {
      if (host_) f(*host_);
    });
  }
  std::string address() const { return e2e::address(acceptor_); }
  test_host::TestHost& test_host() { return *host_; }

 private:
  network::SessionKey key_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<test_host::TestHost> host_;
  std::optional<test_host::HostSignaling> served_;
  std::thread thread_;
};

// The arguments of start_video_session for the host over local-network
// signaling with its session key.
inline Args lan_start_args(const Host& host, const network::SessionKey& key) {
  return Args()
      .opt_text(host.address())
      .u8(1)
      .i32(0)  // lanDirect
      .opt_text(std::nullopt)
      .opt_text(std::nullopt)
      .opt_text(key.to_hex());
}

// Binds the shell's exports and registers the publisher; false when one is missing.
inline bool install_shell(void* handle) {
  auto& s = shell();
  s.release = reinterpret_cast<ReleaseFn>(::dlsym(handle, "lumaphore_pixel_buffer_release"));
  s.width = reinterpret_cast<SizeFn>(::dlsym(handle, "lumaphore_pixel_buffer_width"));
  s.height = reinterpret_cast<SizeFn>(::dlsym(handle, "lumaphore_pixel_buffer_height"));
  s.marked = reinterpret_cast<void (*)()>(::dlsym(handle, "lumaphore_texture_marked"));
  s.copied = reinterpret_cast<void (*)()>(::dlsym(handle, "lumaphore_texture_copied"));
  s.live_count = reinterpret_cast<std::int64_t (*)()>(::dlsym(handle, "lumaphore_pixel_buffer_live_count"));
  auto reg = reinterpret_cast<void (*)(LumaphoreTexturePublisher)>(
      ::dlsym(handle, "lumaphore_register_texture_publisher"));
  if (!(s.release && s.width && s.height && s.marked && s.copied && s.live_count && reg)) return false;
  reg(&publish);
  return true;
}

}  // namespace lumaphore::engine::testing::e2e_driver
