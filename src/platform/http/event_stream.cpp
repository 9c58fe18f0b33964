// Fan-out of events to the page's streaming connections. Each listener owns a small queue; the
// emitting thread only appends to queues, and each connection's own thread does the writing.

#include "platform/http/event_stream.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/json_text.hpp"

namespace vm {

std::string event_frame(std::string_view name, const nlohmann::ordered_json& payload) {
  // The compact text escapes every control character, so the data line never breaks.
  return fmt::format("event: {}\ndata: {}\n\n", name, page_json_text(payload));
}

class EventStream::Listener {
 public:
  explicit Listener(size_t backlog) : backlog_(backlog) {}

  void push(const std::string& frame) {
    {
      std::lock_guard lock(mutex_);
      if (frames_.size() >= backlog_) {
        overflowed_ = true;
      } else {
        frames_.push_back(frame);
      }
    }
    ready_.notify_one();
  }

  // Waits at most `slice` for frames and takes all that are waiting.
  std::deque<std::string> take(std::chrono::milliseconds slice) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, slice, [&] { return !frames_.empty() || overflowed_; });
    return std::exchange(frames_, {});
  }

  bool overflowed() {
    std::lock_guard lock(mutex_);
    return overflowed_;
  }

  // Touched by the connection's writer thread only.
  std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();

 private:
  const size_t backlog_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> frames_;
  bool overflowed_ = false;
};

EventStream::EventStream(Options options) : options_(options) {}

void EventStream::publish(std::string_view name, const nlohmann::ordered_json& payload) {
  const std::string frame = event_frame(name, payload);
  const auto targets = listeners_->with([](auto& list) { return list; });
  for (const auto& listener : targets) listener->push(frame);
}

size_t EventStream::listener_count() {
  return listeners_->with([](auto& list) { return list.size(); });
}

void EventStream::attach(httplib::Response& response, const std::atomic<bool>& stopping) {
  auto listener = std::make_shared<Listener>(options_.backlog);
  listeners_->with([&](auto& list) { list.push_back(listener); });

  response.set_header("Cache-Control", "no-store");
  response.set_chunked_content_provider(
      "text/event-stream",
      [listener, options = options_, &stopping](size_t, httplib::DataSink& sink) {
        if (stopping) {
          sink.done();
          return true;
        }
        auto frames = listener->take(options.slice);
        const auto now = std::chrono::steady_clock::now();
        if (frames.empty() && now - listener->last_write >= options.heartbeat) frames.emplace_back(":\n\n");
        for (const std::string& frame : frames) {
          if (!sink.write(frame.data(), frame.size())) return false;
          listener->last_write = now;
        }
        return !listener->overflowed();
      },
      // Runs when the response goes, whether or not the stream ever started.
      [listeners = listeners_, listener](bool) {
        listeners->with([&](auto& list) { std::erase(list, listener); });
      });
}

}  // namespace vm
