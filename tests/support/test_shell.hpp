// An in-process shell for tests: a task loop as the main thread, recorded events, notifications
// and progress, and a folder picker whose answer the test sets.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/shell.hpp"
#include "platform/task_loop.hpp"

namespace vm {

class TestShell : public Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  // Records the thread that runs the loop, so `main_thread()` can show where posted work ran;
  // before `run` it holds the default id, which names no thread.
  int run(std::function<void()> ready) override {
    main_thread_ = std::this_thread::get_id();
    return loop_.run(std::move(ready));
  }
  void quit() override { loop_.quit(); }
  void post(std::function<void()> work) override { loop_.post(std::move(work)); }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }

  // Answers at once, on the calling thread and before returning, with `folder_answer`, which is
  // read without the lock, so a test sets it before the command that opens the picker.
  void pick_folder(const std::string& title, const std::optional<std::filesystem::path>& start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
    {
      std::lock_guard lock(mutex_);
      picker_calls_.push_back({title, start});
    }
    done(folder_answer);
  }

  Result<void> notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back({title, body});
    return {};
  }

  Result<void> set_progress(std::optional<int> percent) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(percent);
    return {};
  }

  // Only raises a flag; nothing restarts, and the flag is not guarded by the mutex.
  void restart() override { restarted_ = true; }

  // What the picker answers; set by the test.
  std::optional<std::filesystem::path> folder_answer;

  struct PickerCall {
    std::string title;
    std::optional<std::filesystem::path> start;
  };

  // Each accessor answers a copy taken under the lock, so a test can read while other threads
  // still append.
  std::vector<Event> events() const { return locked_copy(events_); }
  std::vector<std::pair<std::string, std::string>> notifications() const {
    return locked_copy(notifications_);
  }
  std::vector<std::optional<int>> progress() const { return locked_copy(progress_); }
  std::vector<PickerCall> picker_calls() const { return locked_copy(picker_calls_); }
  std::thread::id main_thread() const { return main_thread_; }
  bool restarted() const { return restarted_; }

 private:
  template <typename T>
  T locked_copy(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  TaskLoop loop_;
  // Mutable so the const accessors can lock it through `locked_copy`.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::optional<int>> progress_;
  std::vector<PickerCall> picker_calls_;
  std::thread::id main_thread_;
  bool restarted_ = false;
};

}  // namespace vm
