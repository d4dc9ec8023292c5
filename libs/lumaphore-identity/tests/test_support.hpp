/*
 * Provides the fixtures the identity tests share: a scratch folder, a log recorder and a
 * ready-wired session. The first two work by lifetime, setting up in the constructor and undoing
 * it in the destructor. The harness puts a real AuthSession on top of a fake coordinator, an
 * in-memory secret store and a hand-set clock. Its tests act through the session and look at the
 * same store from below, past the cache.
 */
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumaphore/identity/auth.hpp"
#include "lumaphore/keychain/secret_store.hpp"
#include "lumaphore/tools/fake_coordinator.hpp"

namespace lumaphore::identity::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumaphore-identity-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // process from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Captures every log line of the process while alive.
class LogCapture {
 public:
  // The old default logger is kept here and put back by the destructor, so nested captures must
  // end in reverse order.
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  std::vector<std::string> lines_of(const std::string& logger) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      // The offset 3 covers the two brackets and the space: for logger "a" the prefix "[a] " is 1
      // + 3 = 4 characters long.
      if (l.rfind("[" + logger + "] ", 0) == 0) out.push_back(l.substr(logger.size() + 3));
    }
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // lines() reads from outside the base sink's own lock, so the vector needs a mutex that both
    // sides take.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back("[" + std::string(msg.logger_name.begin(), msg.logger_name.end()) + "] " +
                      std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A session against a fake coordinator, on an in-memory secret store, with
// short HTTP time-outs and a manual clock.
struct Harness {
  explicit Harness(tools::FakeCoordinator::Options options = {}, HttpSettings settings = quick())
      : fake(options),
        secrets(std::make_shared<keychain::MemorySecretStore>()),
        storage(CachingTokenStorage::wrap(std::make_shared<KeyringTokenStorage>("Lumaphore.test", secrets))),
        clock(std::make_shared<ManualClock>(1'700'000'000)),
        session(CoordinatorClient(fake.base_url(), with_ca(settings)), storage, clock) {
    // Hands over the clock's reading once, so session and fake start at the same second.
    fake.set_now(clock->unix_seconds());
  }

  // Time-outs that no healthy loopback request comes near, even under a
  // sanitizer on a busy machine.
  static HttpSettings quick() {
    HttpSettings s;
    s.connect_timeout = std::chrono::milliseconds(3000);
    s.total_timeout = std::chrono::milliseconds(5000);
    return s;
  }
  // Short time-outs for tests that make the fake hang on purpose.
  static HttpSettings short_timeouts() {
    HttpSettings s;
    s.connect_timeout = std::chrono::milliseconds(500);
    s.total_timeout = std::chrono::milliseconds(800);
    return s;
  }
  HttpSettings with_ca(HttpSettings s) const {
    // A CA file chosen by the test stays; only an empty one is replaced by the fake's.
    if (s.ca_file.empty()) s.ca_file = fake.ca_file();
    return s;
  }
  std::optional<std::string> stored(std::string_view key) const {
    return secrets->peek("Lumaphore.test", KeyringTokenStorage::account_of(key));
  }
  void put(std::string_view key, std::string_view value) {
    // Goes straight to the secret store, below the caching layer, so a key that storage has
    // already cached keeps reading as its old value.
    secrets->put("Lumaphore.test", KeyringTokenStorage::account_of(key), value);
  }
  // Signs in through the fake and stores the tokens as a sign-in would.
  tools::FakeCoordinator::Tokens sign_in(const std::string& email = "user@example.com") {
    auto t = fake.sign_in(email);
    put(keys::kAccessToken, t.access_token);
    put(keys::kRefreshToken, t.refresh_token);
    put(keys::kEmail, email);
    return t;
  }

  // Declaration order is construction order: the session's initializer calls with_ca(), which
  // reads fake, and also uses storage and clock, so it has to stay last.
  tools::FakeCoordinator fake;
  std::shared_ptr<keychain::MemorySecretStore> secrets;
  std::shared_ptr<TokenStorage> storage;
  std::shared_ptr<ManualClock> clock;
  AuthSession session;
};

}  // namespace lumaphore::identity::testing
