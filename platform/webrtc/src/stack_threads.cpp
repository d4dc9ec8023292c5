#include "stack_threads.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace lumaphore::webrtc::detail {
namespace {

// Joinable threads by id. A thread that nobody will join (a teardown, or a
// task GStreamer lets go without joining) is joined once it has finished, by
// the next `spawn` or by `join_all`.
class ThreadSet {
 public:
  // The id of the new thread, 0 when no thread could be started.
  std::uint64_t spawn(std::function<void()> work, bool joined_when_finished) {
    std::vector<std::thread> finished;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      finished = take_finished_locked(false);
      id = ++next_id_;
      Entry& entry = threads_[id];
      entry.reap = joined_when_finished;
      try {
        // The thread marks itself finished under the lock, so after this
        // entry holds its std::thread.
        entry.thread = std::thread([this, id, work = std::move(work)] {
          work();
          std::lock_guard done(mutex_);
          if (auto it = threads_.find(id); it != threads_.end()) it->second.finished = true;
          cv_.notify_all();
        });
      } catch (const std::system_error&) {
        threads_.erase(id);
        id = 0;
      }
    }
    for (auto& t : finished) t.join();
    return id;
  }

  // Joins thread `id` (unless called from it: then it is joined once finished).
  void join(std::uint64_t id) {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      auto it = threads_.find(id);
      if (it == threads_.end()) return;
      if (it->second.thread.get_id() == std::this_thread::get_id()) {
        it->second.reap = true;
        return;
      }
      thread = std::move(it->second.thread);
      threads_.erase(it);
    }
    thread.join();
  }

  // Nobody will join thread `id`: join it once finished.
  void release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = threads_.find(id); it != threads_.end()) it->second.reap = true;
  }

  std::size_t join_all(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::thread> finished;
    std::size_t running = 0;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_until(lock, deadline, [&] {
        for (const auto& [id, entry] : threads_) {
          if (!entry.finished) return false;
        }
        return true;
      });
      finished = take_finished_locked(true);
      running = threads_.size();
    }
    for (auto& t : finished) t.join();
    return running;
  }

 private:
  struct Entry {
    std::thread thread;
    bool finished = false;
    bool reap = false;
  };

  std::vector<std::thread> take_finished_locked(bool all) {
    std::vector<std::thread> out;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->second.finished && (all || it->second.reap)) {
        out.push_back(std::move(it->second.thread));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> threads_;
  std::uint64_t next_id_ = 0;
};

// Never destroyed: threads may still be registered when the process exits
// without ending the stack, and a joinable std::thread must not be destroyed.
ThreadSet& threads() {
  static ThreadSet* const set = new ThreadSet;
  return *set;
}

gpointer to_handle(std::uint64_t id) { return reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)); }
std::uint64_t from_handle(gpointer handle) { return reinterpret_cast<std::uintptr_t>(handle); }

}  // namespace

void run_detached_joinable(std::function<void()> work) {
  if (threads().spawn(work, true) == 0) {
    // No thread to be had: do the work here rather than never.
    work();
  }
}

std::size_t join_stack_threads(std::chrono::steady_clock::time_point deadline) {
  return threads().join_all(deadline);
}

}  // namespace lumaphore::webrtc::detail

// ---- the task pool ------------------------------------------------------------------

extern "C" {

struct LumaphoreJoinedTaskPool {
  GstTaskPool parent;
};
struct LumaphoreJoinedTaskPoolClass {
  GstTaskPoolClass parent_class;
};

}  // extern "C"

namespace {

GType lumaphore_joined_task_pool_get_type();
G_DEFINE_TYPE(LumaphoreJoinedTaskPool, lumaphore_joined_task_pool, GST_TYPE_TASK_POOL)

void lumaphore_joined_task_pool_init(LumaphoreJoinedTaskPool*) {}

void lumaphore_joined_task_pool_class_init(LumaphoreJoinedTaskPoolClass* klass) {
  GstTaskPoolClass* pool = GST_TASK_POOL_CLASS(klass);
  // No GLib thread pool behind this one: nothing to prepare or clean up.
  pool->prepare = [](GstTaskPool*, GError**) {};
  pool->cleanup = [](GstTaskPool*) {};
  pool->push = [](GstTaskPool*, GstTaskPoolFunction func, gpointer data, GError** error) -> gpointer {
    const auto id = lumaphore::webrtc::detail::threads().spawn([func, data] { func(data); }, false);
    if (id == 0) g_set_error_literal(error, G_THREAD_ERROR, G_THREAD_ERROR_AGAIN, "no thread for a streaming task");
    return lumaphore::webrtc::detail::to_handle(id);
  };
  pool->join = [](GstTaskPool*, gpointer handle) {
    lumaphore::webrtc::detail::threads().join(lumaphore::webrtc::detail::from_handle(handle));
  };
  pool->dispose_handle = [](GstTaskPool*, gpointer handle) {
    lumaphore::webrtc::detail::threads().release(lumaphore::webrtc::detail::from_handle(handle));
  };
}

}  // namespace

GstTaskPool* lumaphore::webrtc::detail::joined_task_pool() {
  static GstTaskPool* const pool = [] {
    auto* p = GST_TASK_POOL(g_object_new(lumaphore_joined_task_pool_get_type(), nullptr));
    gst_object_ref_sink(p);
    return p;
  }();
  return pool;
}
