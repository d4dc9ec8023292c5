// The development stack end to end on loopback, as the viewer uses it: sign
// in by pairing code through the identity library, list the devices, ask a
// host for a session and run the media session against it, over the local
// network with a session key and through the coordinator's relay. Runs in a
// fresh network namespace with only 127.0.0.1 (see CMakeLists.txt).

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumaphore/dev_stack/dev_stack.hpp"
#include "lumaphore/identity/auth.hpp"
#include "lumaphore/keychain/secret_store.hpp"
#include "lumaphore/network/cloud_signaling.hpp"
#include "lumaphore/network/lan_auth.hpp"
#include "lumaphore/network/media.hpp"
#include "lumaphore/network/session.hpp"
#include "lumaphore/tools/fake_coordinator.hpp"
#include "media_e2e.hpp"
#include "stack_end.hpp"

namespace lumaphore {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Decodes the received access units and keeps the luma plane of the latest
// picture.
class Pictures {
 public:
  Pictures() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ok_ = ctx_ != nullptr && avcodec_open2(ctx_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Pictures() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  void decode(network::ByteSpan unit) {
    if (!ok_ || av_new_packet(packet_, static_cast<int>(unit.size())) != 0) return;
    std::memcpy(packet_->data, unit.data(), unit.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      ++decoded;
      width = frame_->width;
      height = frame_->height;
      luma.resize(static_cast<std::size_t>(width) * height);
      for (int y = 0; y < height; ++y) {
        std::memcpy(&luma[static_cast<std::size_t>(y) * width], frame_->data[0] + y * frame_->linesize[0], width);
      }
    }
  }
  // Pixels of the caption box (the picture's top-left corner) drawn bright.
  int bright_caption_pixels() const {
    int n = 0;
    for (int y = 0; y < std::min(height, height / 4); ++y) {
      for (int x = 0; x < width / 2; ++x) n += luma[static_cast<std::size_t>(y) * width + x] > 200 ? 1 : 0;
    }
    return n;
  }

  int decoded = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

class DevStackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_stack::DevStackOptions stack_options;
    stack_options.port = 0;
    stack_options.pairing_approves_after = 300ms;
    stack_options.width = 320;
    stack_options.height = 240;
    auto started = dev_stack::DevStack::start(stack_options);
    ASSERT_TRUE(started.ok()) << started.error();
    stack = std::move(started).value();
    auth.emplace(stack->base_url(), identity::CachingTokenStorage::wrap(std::make_shared<identity::KeyringTokenStorage>(
                                        "Lumaphore.devstack-test", std::make_shared<keychain::MemorySecretStore>())));
    config = e2e::loopback_config(webrtc::LivenessTimeouts{500ms, 1500ms});
    options.create_peer_connection = [this](asio::any_io_executor ex) {
      return webrtc::create_peer_connection(std::move(ex), config);
    };
  }

  void TearDown() override {
    stop->store(true);
    EXPECT_TRUE(run_until([&] { return !viewer_running; }, 3s));
    controls.clear();
    stack.reset();
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return e2e::run_until(io, done, limit);
  }

  void sign_in_by_pairing_code() {
    auto ticket = auth->pair_start("Dev stack test");
    ASSERT_TRUE(ticket.ok()) << ticket.error().to_string();
    EXPECT_FALSE(ticket->code.empty());
    const auto deadline = Clock::now() + 10s;
    bool approved = false;
    while (!approved && Clock::now() < deadline) {
      auto polled = auth->pair_poll(ticket->pair_id);
      ASSERT_TRUE(polled.ok()) << polled.error().to_string();
      approved = *polled;
      if (!approved) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(approved);
    ASSERT_TRUE(auth->is_logged_in());
    auto registered = auth->register_this_device("Dev stack test", identity::kViewerPlatform, identity::kViewerRole);
    ASSERT_TRUE(registered.ok()) << registered.error().to_string();
  }

  const dev_stack::DevHostInfo& host(bool relayed) {
    const auto& hosts = stack->hosts();
    return *std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.relayed == relayed; });
  }

  void start_viewer(asio::awaitable<network::MediaResult> entry) {
    viewer_running = true;
    stop->store(false);
    asio::co_spawn(io, std::move(entry), [this](std::exception_ptr e, network::MediaResult r) {
      EXPECT_FALSE(e);
      result = std::move(r);
      viewer_running = false;
    });
  }

  network::FrameSink frame_sink() {
    return [this](network::ByteSpan unit) { pictures->decode(unit); };
  }
  network::AudioSink audio_sink() {
    return [this](protocol::AudioPacket) { ++audio_packets; };
  }
  network::ControlSink control_sink() {
    return [this](network::ControlSession session) { controls.push_back(std::move(session)); };
  }

  // The picture moves, and the host's captions are drawn into it.
  void expect_moving_captioned_picture() {
    ASSERT_TRUE(run_until([&] { return pictures->decoded >= 5 || !viewer_running; }, 15s))
        << (result && !result->ok() ? result->error().to_string() : "no pictures");
    ASSERT_GE(pictures->decoded, 5);
    EXPECT_EQ(pictures->width, 320);
    const auto first = pictures->luma;
    const int seen = pictures->decoded;
    ASSERT_TRUE(run_until([&] { return pictures->decoded >= seen + 10; }, 5s));
    EXPECT_NE(pictures->luma, first);
    EXPECT_GT(pictures->bright_caption_pixels(), 50);
  }

  void expect_key_arrives(const std::string& device_id) {
    ASSERT_TRUE(run_until([&] { return !controls.empty() && controls.back().is_connected(); }, 5s));
    std::optional<network::SendResult> sent;
    auto session = controls.back();
    asio::co_spawn(
        io,
        [&, session]() -> asio::awaitable<void> {
          protocol::InputEvent key{protocol::ScanCodeEvent{0x1E, protocol::KeyDirection::Down, 0, 0}};
          sent = co_await session.send(std::move(key));
        },
        asio::detached);
    ASSERT_TRUE(run_until([&] { return sent.has_value(); }, 3s));
    EXPECT_TRUE(sent->ok());
    EXPECT_TRUE(run_until(
        [&] {
          auto keys = stack->keys_received(device_id);
          return std::find(keys.begin(), keys.end(), "A") != keys.end();
        },
        3s));
    EXPECT_TRUE(run_until([&] { return audio_packets > 0; }, 3s));
  }

  std::unique_ptr<dev_stack::DevStack> stack;
  std::optional<identity::AuthSession> auth;
  webrtc::PeerConnectionConfig config;
  network::MediaSessionOptions options;
  asio::io_context io;
  network::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  bool viewer_running = false;
  std::optional<network::MediaResult> result;
  std::optional<Pictures> pictures{std::in_place};
  int audio_packets = 0;
  std::vector<network::ControlSession> controls;
};

TEST_F(DevStackE2E, SignsInListsTheHostsAndStreamsFromTheLocalNetworkHost) {
  sign_in_by_pairing_code();
  auto devices = auth->list_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().to_string();
  for (const auto& expected : stack->hosts()) {
    auto it = std::find_if(devices->begin(), devices->end(),
                           [&](const auto& d) { return d.id.to_string() == expected.device_id; });
    ASSERT_NE(it, devices->end()) << expected.name;
    EXPECT_TRUE(it->online);
    EXPECT_EQ(it->role, "host");
    EXPECT_EQ(it->display_name, expected.name);
  }

  const auto& lan = host(false);
  auto grant = auth->request_session(*identity::Uuid::parse(lan.device_id), 10s);
  ASSERT_TRUE(grant.ok()) << grant.error().to_string();
  ASSERT_EQ(grant->signaling_mode, identity::SignalingMode::LanDirect);
  ASSERT_TRUE(grant->media_addr && grant->session_key);
  auto key = network::SessionKey::from_hex(*grant->session_key);
  ASSERT_TRUE(key.ok()) << key.error();

  start_viewer(network::run_media_client_with_audio(*grant->media_addr, *key, frame_sink(), audio_sink(),
                                                    control_sink(), stop, options));
  expect_moving_captioned_picture();
  expect_key_arrives(lan.device_id);
  EXPECT_EQ(stack->sessions_served(lan.device_id), 1u);
}

TEST_F(DevStackE2E, StreamsFromTheRelayedHostThroughTheCoordinator) {
  sign_in_by_pairing_code();
  const auto& relayed = host(true);
  auto grant = auth->request_session(*identity::Uuid::parse(relayed.device_id), 10s);
  ASSERT_TRUE(grant.ok()) << grant.error().to_string();
  ASSERT_EQ(grant->signaling_mode, identity::SignalingMode::Cloud);
  EXPECT_FALSE(grant->media_addr);

  auto token = auth->access_token();
  ASSERT_TRUE(token.ok());
  auto self = auth->local_device_id();
  ASSERT_TRUE(self.ok() && self->has_value());
  network::CloudSignalingConfig cloud{stack->base_url(),
                                      *token,
                                      *network::Uuid::parse((*self)->to_string()),
                                      *network::Uuid::parse(grant->peer_device_id.to_string()),
                                      std::nullopt,
                                      {},
                                      {}};
  start_viewer(network::run_media_client_cloud_with_audio(std::move(cloud), frame_sink(), audio_sink(),
                                                          control_sink(), stop, options));
  expect_moving_captioned_picture();
  expect_key_arrives(relayed.device_id);
}

TEST_F(DevStackE2E, WebSignInRedirectsStraightBackWithACodeForTheOneAccount) {
  // What the browser of a web sign-in meets at the start URL.
  auto& coordinator = stack->coordinator();
  const std::string location = coordinator.browse(
      stack->base_url() + "/auth/google/web/start?redirect_uri=lumaphore-client%3A%2F%2Fauth&code_challenge=abc");
  EXPECT_TRUE(location.starts_with("lumaphore-client://auth?code=")) << location;
  EXPECT_EQ(coordinator.sign_in("someone@example.com").access_token.empty(), false);
  auto login = auth->login("someone-else@example.com");
  ASSERT_TRUE(login.ok()) << login.error().to_string();
  auto devices = auth->list_devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_GE(devices->size(), stack->hosts().size());  // the one account's hosts, whoever signs in
}

}  // namespace
}  // namespace lumaphore
