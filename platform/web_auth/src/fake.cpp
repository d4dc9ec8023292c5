/*
 * Runs web sign-in sessions and scheme registration in memory, so that the caller decides when
 * each answers. FakeWebAuthSessions and the session it hands out share a Record: the session
 * writes what was done to it, and the owner can end it from outside. Cancelling, dropping the
 * session, destroying the owner and complete() go through end_session, so the completion runs at
 * most once. FakeSchemeRegistrar answers within the call unless hold is set; then requests queue
 * until release().
 */
#include "lumaphore/platform/web_auth/fake.hpp"

#include <algorithm>

namespace lumaphore::platform::web_auth {

namespace {

// Ends a session with `outcome` unless it ended already; the completion is
// dropped once called.
void end_session(FakeWebAuthSessions::Record& record, WebAuthOutcome outcome) {
  if (record.completed) return;
  record.completed = true;
  // Marked completed and moved out before the call, so a completion that cancels or drops the
  // session comes back to the early return above.
  auto completion = std::move(record.completion);
  record.completion = nullptr;
  if (completion) completion(std::move(outcome));
}

WebAuthOutcome cancelled_outcome() { return {std::nullopt, WebAuthError{WebAuthError::Kind::cancelled, std::nullopt}}; }

class FakeSession final : public WebAuthSession {
 public:
  FakeSession(std::shared_ptr<FakeWebAuthSessions::Record> record, FakeWebAuthSessions& owner)
      : record_(std::move(record)), owner_(owner) {}
  // Only the record is touched here: the session may outlive its owner.
  ~FakeSession() override {
    record_->destroyed = true;
    // Without a successful start() the completion is not called here; the caller has the refusal
    // from start() itself.
    if (record_->started) end_session(*record_, cancelled_outcome());
  }

  bool start() override {
    if (owner_.fail_next_start) {
      // Fails one start only. `started` stays false, so a later cancel() or drop stays silent.
      owner_.fail_next_start = false;
      return false;
    }
    record_->started = true;
    return true;
  }

  void cancel() override {
    record_->cancelled = true;
    if (record_->started) end_session(*record_, cancelled_outcome());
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
  // The list keeps the record after its session is gone; its position, in order of creation, is
  // the index complete() takes.
  sessions_.push_back(record);
  return std::make_unique<FakeSession>(record, *this);
}

FakeWebAuthSessions::~FakeWebAuthSessions() {
  for (const auto& record : sessions_) {
    if (record->started) end_session(*record, cancelled_outcome());
  }
}

void FakeWebAuthSessions::complete(std::size_t index, WebAuthOutcome outcome) {
  // An index out of range throws std::out_of_range.
  end_session(*sessions_.at(index), std::move(outcome));
}

void FakeSchemeRegistrar::ensure_handler(const std::string& scheme, std::function<void(bool)> done) {
  if (hold) {
    held.emplace_back(scheme, std::move(done));
    return;
  }
  if (std::find(registered.begin(), registered.end(), scheme) != registered.end()) {
    done(true);
    return;
  }
  // Counts failed attempts too. A failed scheme is not listed, so asking again counts again.
  registrations++;
  if (!fail) registered.push_back(scheme);
  done(!fail);
}

void FakeSchemeRegistrar::release() {
  hold = false;
  // `hold` is cleared first, or ensure_handler would queue the requests again. Iterating over a
  // separate vector lets a `done` add to `held` meanwhile.
  auto waiting = std::move(held);
  held.clear();
  for (auto& [scheme, done] : waiting) ensure_handler(scheme, std::move(done));
}

}  // namespace lumaphore::platform::web_auth
