// A value guarded by its own mutex; every access is one short operation under the lock, so no
// lock is ever held across I/O, a database call, an event or a wait.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace vm {

template <typename T>
class Locked {
 public:
  // `broken_text` ends the program when an operation fails while holding the lock: the value may
  // be half-changed, and going on with it would be worse than stopping.
  explicit Locked(const char* broken_text) : broken_text_(broken_text) {}

  template <typename F>
  decltype(auto) with(F&& operation) {
    std::lock_guard lock(mutex_);
    try {
      return std::forward<F>(operation)(value_);
    } catch (...) {
      fmt::print(stderr, "{}\n", broken_text_);
      std::abort();
    }
  }

 private:
  std::mutex mutex_;
  T value_{};
  const char* broken_text_;
};

}  // namespace vm
