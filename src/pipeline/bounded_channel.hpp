// A bounded channel between one sending and one receiving thread: sending blocks while it is
// full, receiving blocks until a value arrives or the sender is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vm {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits while the channel is full. Answers false, dropping the value, once the receiver has
  // gone: a sender must never wait for a reader that will not come.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return values_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    values_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The next value in sending order; none once the sender is done and every value was taken.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !values_.empty() || sender_done_; });
    if (values_.empty()) return std::nullopt;
    T value = std::move(values_.front());
    values_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void close_sending() {
    std::lock_guard lock(mutex_);
    sender_done_ = true;
    not_empty_.notify_all();
  }

  void close_receiving() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    values_.clear();
    not_full_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> values_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
};

// The two ends as owners: dropping an end closes its side, so neither thread can be left waiting
// when the other one ends early (by an error or an exception).
template <typename T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<BoundedChannel<T>> channel) : channel_(std::move(channel)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&&) = delete;
  ~ChannelSender() {
    if (channel_) channel_->close_sending();
  }
  bool send(T value) const { return channel_->send(std::move(value)); }

 private:
  std::shared_ptr<BoundedChannel<T>> channel_;
};

template <typename T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<BoundedChannel<T>> channel) : channel_(std::move(channel)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) = delete;
  ~ChannelReceiver() {
    if (channel_) channel_->close_receiving();
  }
  std::optional<T> receive() const { return channel_->receive(); }

 private:
  std::shared_ptr<BoundedChannel<T>> channel_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(size_t capacity) {
  auto channel = std::make_shared<BoundedChannel<T>>(capacity);
  return {ChannelSender<T>(channel), ChannelReceiver<T>(channel)};
}

}  // namespace vm
