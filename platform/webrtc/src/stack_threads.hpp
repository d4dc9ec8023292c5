#pragma once

// Threads the peer-connection layer starts for the stack: pipeline teardowns
// and the stack's streaming threads. Every one of them is joined, never left
// to end on its own, so that the process can tell when they are all gone.

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace lumaphore::webrtc::detail {

// Runs `work` on a thread of its own; the thread is joined by the next call
// or by `join_stack_threads`.
void run_detached_joinable(std::function<void()> work);

// The task pool given to every streaming task of our pipelines (through
// their bus): one thread per task, joined when GStreamer joins the task, so
// that a pipeline at NULL has no streaming thread left, not even one on its
// way out. Owned by the process.
GstTaskPool* joined_task_pool();

// Waits until every thread above has finished, then joins them. Returns the
// number still running at `deadline` (those stay registered).
std::size_t join_stack_threads(std::chrono::steady_clock::time_point deadline);

}  // namespace lumaphore::webrtc::detail
