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
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "lumaphore/protocol/latency.hpp"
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

// A viewer in a process of its own (relayed_viewer.cpp), to be killed
// mid-session: no closing of its channels, its connection or its signaling
// reaches the host.
class ViewerProcess {
 public:
  explicit ViewerProcess(const network::CloudSignalingConfig& cloud) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("LUMAPHORE_TEST_COORDINATOR=" + cloud.coordinator_base_url);
    env.push_back("LUMAPHORE_TEST_TOKEN=" + cloud.access_token);
    env.push_back("LUMAPHORE_TEST_SELF=" + cloud.local_device_id.to_string());
    env.push_back("LUMAPHORE_TEST_PEER=" + cloud.peer_device_id.to_string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = LUMAPHORE_RELAYED_VIEWER;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;
  ~ViewerProcess() {
    kill();
    if (out_ >= 0) ::close(out_);
  }

  // True once the viewer wrote "picture" within `limit`.
  bool streaming_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string text;
    while (pid_ > 0 && text.find("picture\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;  // the viewer ended
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return pid_ > 0;
  }

  // Kills the viewer at once, as a crash or the system would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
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
    return [this](network::ByteSpan unit) {
      if (auto marker = protocol::find_latency_sei(unit)) markers.push_back(*marker);
      pictures->decode(unit);
    };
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

  // A key reaches the host, and the host answers it as a real one does: the
  // next frame carries the latency marker with the key's timestamp.
  void expect_key_arrives(const std::string& device_id) {
    ASSERT_TRUE(run_until([&] { return !controls.empty() && controls.back().is_connected(); }, 5s));
    EXPECT_TRUE(markers.empty()) << "a frame was marked before any input";
    std::optional<network::SendResult> sent;
    auto session = controls.back();
    const auto stamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    asio::co_spawn(
        io,
        [&, session]() -> asio::awaitable<void> {
          protocol::InputEvent key{protocol::ScanCodeEvent{0x1E, protocol::KeyDirection::Down, 0, stamp}};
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
    EXPECT_TRUE(run_until(
        [&] {
          return std::any_of(markers.begin(), markers.end(),
                             [&](const protocol::LatencyMarker& m) { return m.viewer_us == stamp; });
        },
        3s))
        << markers.size() << " markers, none with the key's timestamp";
    EXPECT_TRUE(run_until([&] { return audio_packets > 0; }, 3s));
  }

  // Asks the relayed host for a session and returns the signaling set-up of
  // this viewer's side; none (and a failure) when it cannot.
  std::optional<network::CloudSignalingConfig> relayed_session() {
    const auto& relayed = host(true);
    auto grant = auth->request_session(*identity::Uuid::parse(relayed.device_id), 10s);
    if (!grant.ok()) {
      ADD_FAILURE() << grant.error().to_string();
      return std::nullopt;
    }
    EXPECT_EQ(grant->signaling_mode, identity::SignalingMode::Cloud);
    EXPECT_FALSE(grant->media_addr);
    auto token = auth->access_token();
    auto self = auth->local_device_id();
    if (!token.ok() || !self.ok() || !self->has_value()) {
      ADD_FAILURE() << "signed in without a token or a device id";
      return std::nullopt;
    }
    return network::CloudSignalingConfig{stack->base_url(),
                                         *token,
                                         *network::Uuid::parse((*self)->to_string()),
                                         *network::Uuid::parse(grant->peer_device_id.to_string()),
                                         std::nullopt,
                                         {},
                                         {}};
  }

  // A session with the relayed host: a moving picture, and a key arrives.
  void stream_from_the_relayed_host() {
    auto cloud = relayed_session();
    ASSERT_TRUE(cloud);
    start_viewer(network::run_media_client_cloud_with_audio(std::move(*cloud), frame_sink(), audio_sink(),
                                                            control_sink(), stop, options));
    expect_moving_captioned_picture();
    expect_key_arrives(host(true).device_id);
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
  std::vector<protocol::LatencyMarker> markers;  // in the access units received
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
  stream_from_the_relayed_host();
  // The host's own sign-in leaves no refresh token behind to be kept: the
  // viewer's is the only one.
  EXPECT_EQ(stack->coordinator().saved_state()["refresh_tokens"].size(), 1u);
}

// A relayed viewer killed mid-session leaves nothing that stands in the way
// of the next one. The next viewer connects through the relay either at
// once, while the host still holds the vanished viewer's session (the new
// connect replaces it), or after the host dropped that session by itself
// when the connection failed. In the second case the host has been sending
// into a connection nobody acknowledges for a while (its data channels
// stalled), and the torn-down session must still let go of its resources.
struct VanishedCase {
  const char* name;
  bool wait_for_the_host_to_drop_it;
  friend void PrintTo(const VanishedCase& c, std::ostream* os) { *os << c.name; }
};

class DevStackVanishedViewer : public DevStackE2E, public ::testing::WithParamInterface<VanishedCase> {};

TEST_P(DevStackVanishedViewer, ServesTheNextRelayedViewerAtOnce) {
  sign_in_by_pairing_code();
  const auto& relayed = host(true);
  {
    auto first = relayed_session();
    ASSERT_TRUE(first);
    ViewerProcess vanishing(*first);
    ASSERT_TRUE(vanishing.streaming_within(20s)) << "the first viewer got no picture";
    ASSERT_TRUE(stack->serving(relayed.device_id));
    vanishing.kill();
  }
  if (GetParam().wait_for_the_host_to_drop_it) {
    // Safety nets only: the connection fails after the stack's liveness
    // limit (25 s of silence); a teardown stuck on the stalled channels
    // lasts minutes.
    EXPECT_TRUE(run_until([&] { return !stack->serving(relayed.device_id); }, 60s))
        << "the host still serves the vanished viewer";
    EXPECT_TRUE(run_until([&] { return stack->sessions_closing(relayed.device_id) == 0; }, 15s))
        << "the vanished viewer's session is still being torn down";
  }
  stream_from_the_relayed_host();
  EXPECT_EQ(stack->sessions_served(relayed.device_id), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DevStackVanishedViewer,
                         ::testing::Values(VanishedCase{"AtOnce", false}, VanishedCase{"AfterTheHostDroppedIt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
