// A fixed pool of threads for blocking work (the RAR tool, file writes), all started at once, so
// work that waits on it never competes with the growing task pool for a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/thread_start.hpp"

namespace vm {

class BlockingPool {
 public:
  // Starts `threads` threads; at the first that cannot start it stops trying, keeps those that
  // did, and `started` says why.
  BlockingPool(std::size_t threads, const ThreadStarter& start_thread);
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  const Result<void>& started() const { return started_; }

  // Runs `work` on a pool thread. With no thread (none could start, or the pool was joined) it
  // runs on the caller's, so work handed over is always done.
  void post(std::function<void()> work);

  // Waits until every work posted has run and every thread has ended.
  void join();

  std::size_t threads() const;  // threads alive now, for tests

 private:
  void work();

  Result<void> started_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  // Counts only threads in their loop, and work is queued only while it is above zero: the last
  // thread leaves only with the queue empty, so nothing queued is left without a thread.
  std::size_t threads_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> handles_;
};

}  // namespace vm
