// The bounded channel that carries an extraction's percentages from the blocking task that runs
// the RAR tool to the library worker: room for 8 values, the sender waits while it is full.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vm {

class PercentChannel {
 public:
  static constexpr size_t capacity = 8;

  class Sender;
  class Receiver;
  // One sending and one receiving end; each closes its side of the channel when dropped.
  static std::pair<Sender, Receiver> open();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<uint8_t> values;
    bool sender_open = true;
    bool receiver_open = true;
  };
};

class PercentChannel::Sender {
 public:
  explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() { close(); }

  // Waits while the channel is full. Answers false (and drops the value) when the receiving
  // end is gone.
  bool send(uint8_t percent) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return !shared_->receiver_open || shared_->values.size() < capacity; });
    if (!shared_->receiver_open) return false;
    shared_->values.push_back(percent);
    lock.unlock();
    shared_->changed.notify_all();
    return true;
  }

  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_open = false;
    }
    shared_->changed.notify_all();
    shared_.reset();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class PercentChannel::Receiver {
 public:
  explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() { close(); }

  // The next value in sending order; none once the sender is gone and every value was taken.
  std::optional<uint8_t> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return !shared_->values.empty() || !shared_->sender_open; });
    if (shared_->values.empty()) return std::nullopt;
    const uint8_t value = shared_->values.front();
    shared_->values.pop_front();
    lock.unlock();
    shared_->changed.notify_all();
    return value;
  }

  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_open = false;
      shared_->values.clear();
    }
    shared_->changed.notify_all();
    shared_.reset();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

inline std::pair<PercentChannel::Sender, PercentChannel::Receiver> PercentChannel::open() {
  auto shared = std::make_shared<Shared>();
  return {Sender(shared), Receiver(shared)};
}

}  // namespace vm
