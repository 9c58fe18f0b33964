// The asynchronous runtime: a task pool that grows whenever every thread is busy, so a task that
// blocks (a stalled request, a paused worker, an open dialog) never holds up another, and a
// second, fixed pool for blocking work such as the RAR tool.
#pragma once

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "host/task_pool.hpp"

namespace vm {

struct RuntimeLimits {
  unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  // Far above what the page ever has outstanding; past it a command is refused, not queued.
  std::size_t max_task_threads = 256;
  std::chrono::milliseconds linger{10'000};
  ThreadStarter start_thread = start_std_thread;  // of the task pool
};

class Runtime {
 public:
  Runtime() : Runtime(RuntimeLimits{}) {}
  explicit Runtime(const RuntimeLimits& limits)
      : tasks_({limits.processors, std::max<std::size_t>(limits.processors, limits.max_task_threads),
                limits.linger, limits.start_thread}),
        blocking_(std::max(4u, limits.processors)) {}
  ~Runtime() { join(); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `task` on a thread of its own at once. When every one of the pool's threads is busy,
  // or no thread could be started, the task is not run and the reason is answered.
  template <typename F>
  Result<void> spawn(F&& task) {
    return tasks_.post(std::forward<F>(task));
  }

  // Runs `work` on the blocking pool; the future carries its result.
  template <typename F>
  auto spawn_blocking(F&& work) -> std::future<std::invoke_result_t<F>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::forward<F>(work));
    auto future = task->get_future();
    asio::post(blocking_, [task] { (*task)(); });
    return future;
  }

  void join() {
    tasks_.join();
    blocking_.join();
  }

  std::size_t task_threads() const { return tasks_.threads(); }

 private:
  TaskPool tasks_;
  asio::thread_pool blocking_;
};

}  // namespace vm
