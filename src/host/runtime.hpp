// The asynchronous runtime: one task thread per logical processor, and a second pool for
// blocking work such as the RAR tool.
#pragma once

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace vm {

class Runtime {
 public:
  Runtime()
      : tasks_(std::max(1u, std::thread::hardware_concurrency())),
        blocking_(std::max(4u, std::thread::hardware_concurrency())) {}
  ~Runtime() { join(); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <typename F>
  void spawn(F&& task) {
    asio::post(tasks_, std::forward<F>(task));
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

 private:
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

}  // namespace vm
