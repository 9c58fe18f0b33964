// A thread pool that grows when every thread is busy and lets the extra threads go once they
// have idled a while, so a task never waits for a thread because other tasks are blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "base/thread_start.hpp"

namespace vm {

struct TaskPoolLimits {
  std::size_t idle_threads;          // kept when nothing runs: the pool's resting size
  std::size_t max_threads;           // never more; a task that would need one more is refused
  std::chrono::milliseconds linger;  // how long a thread above the resting size waits for work
  ThreadStarter start_thread = start_std_thread;
};

class TaskPool {
 public:
  explicit TaskPool(TaskPoolLimits limits);
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a free thread, starting one when none is free. When `max_threads` are all
  // busy, or no thread could be started, the task is dropped with the reason, and the caller
  // answers for it.
  Result<void> post(std::function<void()> task);

  // Waits until every task has run, tasks posted by tasks included, and every thread has ended.
  void join();

  std::size_t threads() const;  // threads alive now, for tests and the benchmarks

 private:
  void work(std::uint64_t id);
  Result<void> start_thread();
  void reap();

  const TaskPoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;  // threads that have left their loop, to be joined
  // Counts only threads that exist. Queued tasks never outnumber free threads, so no task waits
  // behind one that blocks.
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;  // threads free to take a task, including those not yet running
  std::uint64_t next_id_ = 0;
  bool joining_ = false;
};

}  // namespace vm
