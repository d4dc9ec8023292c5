#include "lumaphore/app/core/stored_account.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lumaphore/app/engine/api/identity.hpp"

namespace lumaphore::app {

namespace {

// The answers awaited, by read. The window's thread alone touches it, so the
// promises in it are completed, and abandoned, there only.
struct AwaitedAnswers {
  std::unordered_map<std::uint64_t, std::function<void()>> deliver;
  std::uint64_t next = 0;

  void answered(std::uint64_t id) {
    auto it = deliver.find(id);
    if (it == deliver.end()) return;
    auto complete = std::move(it->second);
    deliver.erase(it);
    complete();
  }
};

struct QueuedRead {
  std::uint64_t id = 0;
  // Makes the read and keeps its answer for `deliver`; holds only plain data,
  // so it may go on either thread.
  std::function<void()> run;
  std::weak_ptr<AwaitedAnswers> awaited;
};

// What the reading thread and the window's thread share.
struct ReadQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<QueuedRead> reads;
  // Where the answers go; null: nowhere (reads are made at once).
  toolkit::Scheduler* scheduler = nullptr;
  bool reading = false;
  // The reading thread leaves once the read under way is done.
  bool stopping = false;
  // The reading thread, until it is joined (or given up on at the quit),
  // and whether it has left its loop (it touches nothing of ours after).
  std::thread thread;
  bool threadEnded = false;
  std::condition_variable ended;
};

// Lives for the process: the reading thread may outlive every other static
// (a read that the quit gave up on).
std::shared_ptr<ReadQueue>& readQueue() {
  static auto* queue = new std::shared_ptr<ReadQueue>(std::make_shared<ReadQueue>());
  return *queue;
}

// Window's thread only.
std::shared_ptr<AwaitedAnswers>& awaitedAnswers() {
  static std::shared_ptr<AwaitedAnswers> awaited;
  return awaited;
}

// The reading thread. It keeps the queue alive itself. At the quit it is
// joined once its read under way is done, so that no read runs in the
// engine while the program ends; a read blocked on the keychain holds the
// quit for a bound only (endStoredAccountReads).
void readOneAfterAnother(std::shared_ptr<ReadQueue> queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->wake.wait(lock, [&] { return !queue->reads.empty() || queue->stopping; });
    if (queue->reads.empty()) break;
    QueuedRead read = std::move(queue->reads.front());
    queue->reads.pop_front();
    queue->reading = true;
    lock.unlock();
    read.run();
    read.run = nullptr;
    lock.lock();
    queue->reading = false;
    if (queue->scheduler != nullptr) {
      queue->scheduler->post([id = read.id, awaited = std::move(read.awaited)] {
        if (auto answers = awaited.lock()) answers->answered(id);
      });
    }
  }
  queue->threadEnded = true;
  queue->ended.notify_all();
}

// Takes the reading thread once it has left its loop; queue's mutex held.
std::thread takeEndedThread(ReadQueue& queue) {
  if (!queue.threadEnded) return {};
  queue.threadEnded = false;
  return std::move(queue.thread);
}

template <class R>
toolkit::Future<R> offTheWindowsThread(std::function<R()> make) {
  auto queue = readQueue();
  auto& awaited = awaitedAnswers();
  std::unique_lock lock(queue->mutex);
  if (queue->scheduler == nullptr || !awaited) {
    lock.unlock();
    return toolkit::Future<R>::ready(make());
  }
  auto answer = std::make_shared<std::optional<R>>();
  auto promise = std::make_shared<toolkit::Promise<R>>();
  auto future = promise->future();
  const std::uint64_t id = ++awaited->next;
  awaited->deliver.emplace(id, [promise, answer] {
    if (*answer) promise->complete(std::move(**answer));
  });
  queue->reads.push_back(QueuedRead{id, [make = std::move(make), answer] { answer->emplace(make()); }, awaited});
  // A thread that left after a stop is replaced (it has nothing left to do
  // but return).
  if (auto ended = takeEndedThread(*queue); ended.joinable()) ended.join();
  if (!queue->thread.joinable()) queue->thread = std::thread(readOneAfterAnother, queue);
  queue->wake.notify_one();
  return future;
}

}  // namespace

void startStoredAccountReads(toolkit::Scheduler* scheduler) {
  auto queue = readQueue();
  if (!awaitedAnswers()) awaitedAnswers() = std::make_shared<AwaitedAnswers>();
  std::lock_guard lock(queue->mutex);
  queue->scheduler = scheduler;
  queue->stopping = false;
}

void stopStoredAccountReads() {
  auto queue = readQueue();
  std::deque<QueuedRead> dropped;
  {
    std::lock_guard lock(queue->mutex);
    queue->scheduler = nullptr;
    queue->stopping = true;
    dropped.swap(queue->reads);
  }
  queue->wake.notify_all();
  // The reads that had not begun go unmade, and their waits are abandoned,
  // here on the window's thread.
  dropped.clear();
  awaitedAnswers().reset();
}

bool endStoredAccountReads(std::chrono::milliseconds limit) {
  stopStoredAccountReads();
  auto queue = readQueue();
  std::thread thread;
  {
    std::unique_lock lock(queue->mutex);
    if (!queue->thread.joinable()) return true;
    if (!queue->ended.wait_for(lock, limit, [&] { return queue->threadEnded; })) {
      // Blocked on the keychain: it ends by itself once the read returns.
      queue->thread.detach();
      return false;
    }
    thread = takeEndedThread(*queue);
  }
  thread.join();
  return true;
}

bool storedAccountReadsIdle() {
  auto queue = readQueue();
  std::lock_guard lock(queue->mutex);
  return queue->reads.empty() && !queue->reading;
}

toolkit::Future<engine::EngineResult<bool>> readLoggedIn(std::string coordinatorUrl) {
  return offTheWindowsThread<engine::EngineResult<bool>>(
      [url = std::move(coordinatorUrl)] { return engine::api::isLoggedIn({.coordinatorUrl = url}); });
}

toolkit::Future<engine::EngineResult<std::optional<std::string>>> readStoredEmail(std::string coordinatorUrl) {
  return offTheWindowsThread<engine::EngineResult<std::optional<std::string>>>(
      [url = std::move(coordinatorUrl)] { return engine::api::storedEmail({.coordinatorUrl = url}); });
}

toolkit::Future<engine::EngineResult<std::optional<std::string>>> readLocalDeviceId(std::string coordinatorUrl) {
  return offTheWindowsThread<engine::EngineResult<std::optional<std::string>>>(
      [url = std::move(coordinatorUrl)] { return engine::api::localDeviceId({.coordinatorUrl = url}); });
}

}  // namespace lumaphore::app
