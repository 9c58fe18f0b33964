// The fixed pool: one queue under one mutex, threads that leave once stopping finds the queue
// empty, and work that runs on its caller when no thread is there to take it.

#include "host/blocking_pool.hpp"

#include <system_error>
#include <utility>

namespace vm {

BlockingPool::BlockingPool(std::size_t threads, const ThreadStarter& start_thread) {
  // Held while starting, so a new thread is counted before it can take the lock and leave.
  const std::lock_guard lock(mutex_);
  handles_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      handles_.push_back(start_thread([this] { work(); }));
    } catch (const std::system_error& e) {
      started_ = fail("no thread could be started: {}", e.code().message());
      break;
    }
    ++threads_;
  }
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    if (threads_ > 0) {
      queue_.push_back(std::move(work));
      wake_.notify_one();
      return;
    }
  }
  work();
}

void BlockingPool::join() {
  std::vector<std::thread> handles;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    handles.swap(handles_);
  }
  for (std::thread& t : handles) t.join();
  // A second caller, whose handles the first took, still returns only once every thread is gone.
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
  const std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the work holds goes before the lock is taken again
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace vm
