#include "lumaphore/platform/web_auth/fake.hpp"

#include <algorithm>

namespace lumaphore::platform::web_auth {

namespace {

class FakeSession final : public WebAuthSession {
 public:
  FakeSession(std::shared_ptr<FakeWebAuthSessions::Record> record, FakeWebAuthSessions& owner)
      : record_(std::move(record)), owner_(owner) {}
  ~FakeSession() override { record_->destroyed = true; }

  bool start() override {
    if (owner_.fail_next_start) {
      owner_.fail_next_start = false;
      return false;
    }
    record_->started = true;
    return true;
  }

  void cancel() override {
    record_->cancelled = true;
    if (owner_.complete_on_cancel && record_->started && !record_->completed) {
      record_->completed = true;
      record_->completion({std::nullopt, WebAuthError{WebAuthError::Kind::cancelled, std::nullopt}});
    }
  }

 private:
  std::shared_ptr<FakeWebAuthSessions::Record> record_;
  FakeWebAuthSessions& owner_;
};

}  // namespace

std::unique_ptr<WebAuthSession> FakeWebAuthSessions::create(std::string url, std::string callback_scheme,
                                                            WebAuthCompletion completion) {
  auto record = std::make_shared<Record>();
  record->url = std::move(url);
  record->callback_scheme = std::move(callback_scheme);
  record->completion = std::move(completion);
  sessions_.push_back(record);
  return std::make_unique<FakeSession>(record, *this);
}

void FakeWebAuthSessions::complete(std::size_t index, WebAuthOutcome outcome) {
  auto& record = sessions_.at(index);
  if (record->completed) return;
  record->completed = true;
  record->completion(std::move(outcome));
}

bool FakeSchemeRegistrar::is_registered(const std::string& scheme) {
  return std::find(registered.begin(), registered.end(), scheme) != registered.end();
}

bool FakeSchemeRegistrar::register_handler(const std::string& scheme) {
  registrations++;
  if (fail) return false;
  registered.push_back(scheme);
  return true;
}

}  // namespace lumaphore::platform::web_auth
