// The development stack keeps its coordinator's state in a file between
// runs, as a coordinator does: a viewer's stored sign-in (tokens, device
// registration) still works after the stack restarts. A file it cannot use
// is set aside with a warning and the stack starts without it. Runs in the
// same network namespace as the other end-to-end tests (loopback only).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "lumaphore/dev_stack/dev_stack.hpp"
#include "lumaphore/identity/auth.hpp"
#include "lumaphore/keychain/secret_store.hpp"
#include "lumaphore/tools/fake_coordinator.hpp"
#include "state_file.hpp"

namespace lumaphore {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stack's log lines, kept to look for its warnings. Registered before
// the stack's first line, which then goes here as well as to the console.
const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> stack_log_lines = [] {
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  auto sinks = spdlog::default_logger()->sinks();
  sinks.push_back(lines);
  spdlog::register_logger(std::make_shared<spdlog::logger>("lumaphore_dev_stack", sinks.begin(), sinks.end()));
  return lines;
}();

std::string logged_lines() {
  std::string out;
  for (const auto& line : stack_log_lines->last_formatted()) out += line;
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned file_mode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
}

class DevStackKeptState : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lumaphore-dev-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    state = folder / "dev-stack-state.json";
  }
  void TearDown() override {
    stack.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Starts the stack on the state file, and a viewer with the stored
  // sign-in of `secrets` against it (as the viewer does at its start).
  void start() {
    stack.reset();
    dev_stack::DevStackOptions options;
    options.port = 0;
    options.pairing_approves_after = 0ms;
    options.width = 320;
    options.height = 240;
    options.state_file = state.string();
    auto started = dev_stack::DevStack::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    stack = std::move(started).value();
    auth.emplace(stack->base_url(),
                 identity::CachingTokenStorage::wrap(
                     std::make_shared<identity::KeyringTokenStorage>("Lumaphore.devstack-state-test", secrets)));
  }

  // Signs in by pairing code and registers this device, as the viewer does.
  identity::Uuid sign_in() {
    auto ticket = auth->pair_start("Kept state test");
    EXPECT_TRUE(ticket.ok()) << ticket.error().to_string();
    if (!ticket.ok()) return {};
    auto approved = auth->pair_poll(ticket->pair_id);  // approves at once
    EXPECT_TRUE(approved.ok() && *approved);
    auto registered = auth->register_this_device("Kept state test", identity::kViewerPlatform, identity::kViewerRole);
    EXPECT_TRUE(registered.ok()) << registered.error().to_string();
    return registered.ok() ? registered->id : identity::Uuid{};
  }

  // The device list answers with this start's hosts, each once, and with
  // `self` when given.
  void expect_device_list(const std::optional<identity::Uuid>& self) {
    auto devices = auth->list_devices();
    ASSERT_TRUE(devices.ok()) << devices.error().to_string();
    for (const auto& host : stack->hosts()) {
      EXPECT_EQ(std::count_if(devices->begin(), devices->end(),
                              [&](const auto& d) { return d.id.to_string() == host.device_id; }),
                1)
          << host.name;
    }
    EXPECT_EQ(std::count_if(devices->begin(), devices->end(), [](const auto& d) { return d.role == "host"; }),
              static_cast<std::ptrdiff_t>(stack->hosts().size()))
        << "hosts of an earlier start are listed";
    if (self) {
      EXPECT_EQ(std::count_if(devices->begin(), devices->end(), [&](const auto& d) { return d.id == *self; }), 1);
    }
  }

  // Makes the stored access token one whose time is up, so the next call
  // refreshes it with the stored refresh token.
  void expire_stored_access_token() {
    ASSERT_TRUE(auth->storage()->set(identity::keys::kAccessToken, tools::FakeCoordinator::make_jwt(1)).ok());
  }

  fs::path folder;
  fs::path state;
  std::shared_ptr<keychain::MemorySecretStore> secrets = std::make_shared<keychain::MemorySecretStore>();
  std::unique_ptr<dev_stack::DevStack> stack;
  std::optional<identity::AuthSession> auth;
};

TEST_F(DevStackKeptState, AViewersSignInOutlivesRestarts) {
  ASSERT_NO_FATAL_FAILURE(start());
  const identity::Uuid self = sign_in();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(file_mode(state), 0600u);

  // The next start: the stored access token is still good.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expect_device_list(self));
  EXPECT_EQ(stack->coordinator().count("POST", "/auth/refresh"), 0u);
  // The stored device id is still listed: the viewer registers nothing anew.
  auto registered = auth->register_this_device("Kept state test", identity::kViewerPlatform, identity::kViewerRole);
  ASSERT_TRUE(registered.ok()) << registered.error().to_string();
  EXPECT_EQ(registered->id, self);
  EXPECT_EQ(stack->coordinator().count("POST", "/devices/register"), 0u);
  // The stored refresh token refreshes.
  ASSERT_NO_FATAL_FAILURE(expire_stored_access_token());
  ASSERT_NO_FATAL_FAILURE(expect_device_list(self));
  EXPECT_EQ(stack->coordinator().count("POST", "/auth/refresh"), 1u);

  // And the refresh token it rotated to was kept for the start after.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expire_stored_access_token());
  ASSERT_NO_FATAL_FAILURE(expect_device_list(self));
  EXPECT_EQ(file_mode(state), 0600u);
}

struct UnusableStateCase {
  const char* name;
  std::string text;
  friend void PrintTo(const UnusableStateCase& c, std::ostream* os) { *os << c.name; }
};

// A state as the stack writes it, holding one token of each kind (the
// secret "rt-7-SECRET" must never reach the log) and one device.
nlohmann::json good_state() {
  return {{"counter", 7},
          {"access_tokens", {{tools::FakeCoordinator::make_jwt(4102444800), "dev@lumaphore.local"}}},
          {"refresh_tokens", {{"rt-7-SECRET", "dev@lumaphore.local"}}},
          {"devices",
           {{{"account", "dev@lumaphore.local"},
             {"device",
              {{"id", "0b9d6e3c-4c1f-4f4e-9a51-2f0c8e7d6a10"},
               {"display_name", "Viewer"},
               {"platform", "linux"},
               {"public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
               {"role", "viewer"},
               {"last_seen_at", nullptr},
               {"online", true}}}}}}};
}

// `good_state()` with the value at `pointer` replaced.
std::string with(const char* pointer, nlohmann::json value) {
  auto state = good_state();
  state[nlohmann::json::json_pointer(pointer)] = std::move(value);
  return state.dump();
}

// The state above is one the stack takes: each case below differs from it
// in one thing only.
TEST_F(DevStackKeptState, TakesAStateAsItWritesIt) {
  put_file(state, good_state().dump());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(fs::exists(state.string() + ".corrupt"));
  ASSERT_TRUE(auth->storage()->set(identity::keys::kRefreshToken, "rt-7-SECRET").ok());
  ASSERT_NO_FATAL_FAILURE(expire_stored_access_token());
  ASSERT_NO_FATAL_FAILURE(expect_device_list(*identity::Uuid::parse("0b9d6e3c-4c1f-4f4e-9a51-2f0c8e7d6a10")));
  ASSERT_TRUE(auth->storage()->set(identity::keys::kAccessToken, tools::FakeCoordinator::make_jwt(4102444800)).ok());
  ASSERT_NO_FATAL_FAILURE(expect_device_list(std::nullopt));
  EXPECT_EQ(stack->coordinator().count("POST", "/auth/refresh"), 1u);
}

class DevStackUnusableState : public DevStackKeptState, public ::testing::WithParamInterface<UnusableStateCase> {};

TEST_P(DevStackUnusableState, IsSetAsideAndTheStackStartsFresh) {
  const std::string& text = GetParam().text;
  put_file(state, text);
  ASSERT_NO_FATAL_FAILURE(start());

  const fs::path aside = state.string() + ".corrupt";
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(file_text(aside), text) << "not set aside as it was";
  const std::string logged = logged_lines();
  EXPECT_NE(logged.find("set aside as " + aside.string()), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << "a token reached the log";

  // A fresh start: nothing of the file was taken, a new one is written, and
  // signing in works.
  EXPECT_EQ(stack->coordinator().count("POST", "/auth/refresh"), 0u);
  auto fresh = nlohmann::json::parse(file_text(state), nullptr, false);
  ASSERT_TRUE(fresh.is_object());
  EXPECT_TRUE(fresh["refresh_tokens"].empty());
  EXPECT_TRUE(fresh["devices"].empty());
  EXPECT_EQ(file_mode(state), 0600u);
  const identity::Uuid self = sign_in();
  ASSERT_NO_FATAL_FAILURE(expect_device_list(self));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevStackUnusableState,
    ::testing::Values(
        UnusableStateCase{"Empty", ""},
        UnusableStateCase{"GarbageBytes", std::string("\x00\xff\x13SECRET\xfe{\x80", 11)},
        UnusableStateCase{"TruncatedJson", good_state().dump().substr(0, good_state().dump().find("SECRET") + 6)},
        UnusableStateCase{"TrailingText", good_state().dump() + " rt-8-SECRET"},
        UnusableStateCase{"NotAnObject", "[\"rt-7-SECRET\"]"},
        UnusableStateCase{"CounterAText", with("/counter", "7")},
        UnusableStateCase{"NegativeCounter", with("/counter", -1)},
        UnusableStateCase{"TokensAnArray", with("/refresh_tokens", {"rt-7-SECRET"})},
        UnusableStateCase{"TokenAccountANumber", with("/refresh_tokens/rt-7-SECRET", 3)},
        UnusableStateCase{"DevicesAnObject", with("/devices", nlohmann::json::object())},
        UnusableStateCase{"DeviceIdNotAUuid", with("/devices/0/device/id", "SECRET")},
        UnusableStateCase{"DeviceKeyTooShort", with("/devices/0/device/public_key", "AAAA")},
        UnusableStateCase{"DeviceOnlineAText", with("/devices/0/device/online", "yes")},
        UnusableStateCase{"DeviceFieldMissing", with("/devices/0/device", {{"id", "0b9d6e3c-4c1f-4f4e-9a51-2f0c8e7d6a10"}})},
        UnusableStateCase{"TooLarge", std::string(dev_stack::kMaxStateFileBytes + 1, ' ')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaphore
