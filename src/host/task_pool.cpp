// The growing pool: a queue of tasks, a count of threads free to take one, and threads that end
// themselves after lingering idle above the resting size.

#include "host/task_pool.hpp"

#include <system_error>

namespace vm {

TaskPool::TaskPool(TaskPoolLimits limits) : limits_(std::move(limits)) {
  const std::lock_guard lock(mutex_);
  // A resting thread that cannot start now is started by the first task that needs it.
  for (std::size_t i = 0; i < limits_.idle_threads && i < limits_.max_threads; ++i)
    if (!start_thread()) break;
}

TaskPool::~TaskPool() { join(); }

Result<void> TaskPool::post(std::function<void()> task) {
  reap();
  const std::lock_guard lock(mutex_);
  // Every queued task needs a free thread of its own; a busy thread may be blocked for good.
  if (queue_.size() >= waiting_) {
    if (threads_ >= limits_.max_threads) return fail("all {} task threads are busy", limits_.max_threads);
    if (auto started = start_thread(); !started) return started;
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return {};
}

void TaskPool::join() {
  {
    std::unique_lock lock(mutex_);
    joining_ = true;
    wake_.notify_all();
    ended_.wait(lock, [&] { return threads_ == 0; });
    joining_ = false;
  }
  reap();
}

std::size_t TaskPool::threads() const {
  const std::lock_guard lock(mutex_);
  return threads_;
}

// Called with the lock held. The new thread takes the lock before anything else, so it is in
// `running_` before it can leave it. A thread that did not start is not counted.
Result<void> TaskPool::start_thread() {
  const std::uint64_t id = next_id_;
  std::thread thread;
  try {
    thread = limits_.start_thread([this, id] { work(id); });
  } catch (const std::system_error& e) {
    return fail("no thread could be started: {}", e.code().message());
  }
  ++next_id_;
  ++threads_;
  ++waiting_;
  running_.emplace(id, std::move(thread));
  return {};
}

void TaskPool::reap() {
  std::vector<std::thread> done;
  {
    const std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (std::thread& t : done) t.join();
}

void TaskPool::work(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  const auto has_work = [&] { return !queue_.empty() || joining_ || !finished_.empty(); };
  // A thread above the resting size ends once it has had no task for `linger`, however often
  // it was woken meanwhile.
  auto idle_until = std::chrono::steady_clock::now() + limits_.linger;
  for (;;) {
    if (!finished_.empty()) {
      // Threads that lingered out are joined here, so their stacks go with them.
      std::vector<std::thread> done;
      done.swap(finished_);
      lock.unlock();
      for (std::thread& t : done) t.join();
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      if (joining_) break;
      if (threads_ <= limits_.idle_threads) {
        wake_.wait(lock, has_work);
      } else if (!wake_.wait_until(lock, idle_until, has_work) && threads_ > limits_.idle_threads) {
        break;
      }
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --waiting_;
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds is let go before the thread counts as free
    lock.lock();
    ++waiting_;
    idle_until = std::chrono::steady_clock::now() + limits_.linger;
  }
  --waiting_;
  --threads_;
  auto self = running_.extract(id);
  finished_.push_back(std::move(self.mapped()));
  ended_.notify_all();
  wake_.notify_one();  // a thread that stays joins this one
}

}  // namespace vm
