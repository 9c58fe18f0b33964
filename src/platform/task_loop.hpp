// A main-thread loop without a window system: runs posted work in order until told to stop.
// The browser-mode shell and the test shell run on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vm {

class TaskLoop {
 public:
  // Runs on the calling thread until quit(); `ready` runs first.
  int run(std::function<void()> ready) {
    post(std::move(ready));
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return exit_code_;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      if (work) work();
    }
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

  // Ends the loop once the work already posted has run.
  void quit(int exit_code = 0) {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      exit_code_ = exit_code;
    }
    wake_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  int exit_code_ = 0;
};

}  // namespace vm
