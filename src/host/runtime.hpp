// The asynchronous runtime: a task pool that grows whenever every thread is busy, so a task that
// blocks (a stalled request, a paused worker, an open dialog) never holds up another, and a
// second, fixed pool for blocking work such as the RAR tool.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "host/blocking_pool.hpp"
#include "host/task_pool.hpp"

namespace vm {

struct RuntimeLimits {
  unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  // Far above what the page ever has outstanding; past it a command is refused, not queued.
  std::size_t max_task_threads = 256;
  std::chrono::milliseconds linger{10'000};
  ThreadStarter start_thread = start_std_thread;           // of the task pool
  ThreadStarter start_blocking_thread = start_std_thread;  // of the blocking pool
};

class Runtime {
 public:
  Runtime() : Runtime(RuntimeLimits{}) {}
  explicit Runtime(const RuntimeLimits& limits)
      : tasks_({limits.processors, std::max<std::size_t>(limits.processors, limits.max_task_threads),
                limits.linger, limits.start_thread}),
        blocking_(std::max(4u, limits.processors), limits.start_blocking_thread) {}
  ~Runtime() { join(); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Whether every blocking thread started. The task pool starts a missing resting thread when a
  // task needs one; the blocking pool never starts one later, so start-up takes a runtime short
  // of them for a start that failed.
  const Result<void>& started() const { return blocking_.started(); }

  // Starts `task` on a thread of its own at once. When every one of the pool's threads is busy,
  // or no thread could be started, the task is not run and the reason is answered.
  template <typename F>
  Result<void> spawn(F&& task) {
    return tasks_.post(std::forward<F>(task));
  }

  // Runs `work` on the blocking pool; the future carries its result. Once the runtime is joined,
  // or when no blocking thread could start, `work` runs on the caller's thread.
  template <typename F>
  auto spawn_blocking(F&& work) -> std::future<std::invoke_result_t<F>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::forward<F>(work));
    auto future = task->get_future();
    blocking_.post([task] { (*task)(); });
    return future;
  }

  void join() {
    tasks_.join();
    blocking_.join();
  }

  std::size_t task_threads() const { return tasks_.threads(); }
  std::size_t blocking_threads() const { return blocking_.threads(); }

 private:
  TaskPool tasks_;
  BlockingPool blocking_;
};

}  // namespace vm
