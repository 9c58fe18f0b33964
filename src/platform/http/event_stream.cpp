// Fan-out of events to the page's streaming connections. Each listener owns a small queue; the
// emitting thread only appends to queues, and the server's thread writes them when it is woken.

#include "platform/http/event_stream.hpp"

#include <fmt/format.h>
#include <microhttpd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "platform/http/parked_connection.hpp"
#include "platform/json_text.hpp"

namespace vm {

std::string event_frame(std::string_view name, const nlohmann::ordered_json& payload) {
  // The compact text escapes every control character, so the data line never breaks.
  return fmt::format("event: {}\ndata: {}\n\n", name, page_json_text(payload));
}

namespace {

struct Queue {
  std::deque<std::string> frames;
  bool overflowed = false;
  std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
};

}  // namespace

class EventStream::Listener {
 public:
  Listener(MHD_Connection* connection, Options options, std::shared_ptr<Locked<Listeners>> listeners)
      : queue_(connection), options_(options), listeners_(std::move(listeners)) {}

  void push(const std::string& frame) {
    queue_.give([&](Queue& q) {
      if (q.frames.size() >= options_.backlog) {
        q.overflowed = true;
      } else {
        q.frames.push_back(frame);
      }
      return true;
    });
  }

  void probe_if_quiet() {
    const auto now = std::chrono::steady_clock::now();
    queue_.give([&](Queue& q) { return now - q.last_write >= options_.heartbeat; });
  }

  void close() { queue_.close(); }

  // The response's content reader, on the server's thread: hands out what is waiting, and
  // suspends the connection while nothing is.
  static ssize_t read(void* self, uint64_t, char* buffer, size_t room) {
    auto& listener = *static_cast<Listener*>(self);
    std::string& out = listener.unwritten_;
    if (listener.written_ == out.size()) {
      out.clear();
      listener.written_ = 0;
      enum class Next { write, end, fail } next = Next::write;
      const bool ready = listener.queue_.take_or_park([&](Queue& q, bool closed) {
        const auto now = std::chrono::steady_clock::now();
        if (closed) {
          next = Next::end;
          return true;
        }
        if (!q.frames.empty()) {
          for (const std::string& frame : q.frames) out += frame;
          q.frames.clear();
        } else if (q.overflowed) {
          next = Next::fail;
          return true;
        } else if (now - q.last_write >= listener.options_.heartbeat) {
          out = ":\n\n";
        } else {
          return false;
        }
        q.last_write = now;
        return true;
      });
      if (!ready) return 0;
      if (next == Next::end) return MHD_CONTENT_READER_END_OF_STREAM;
      if (next == Next::fail) return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    const size_t n = std::min(room, out.size() - listener.written_);
    std::memcpy(buffer, out.data() + listener.written_, n);
    listener.written_ += n;
    return static_cast<ssize_t>(n);
  }

  // Runs when the response goes, whether or not the stream ever started.
  static void forget(void* self) {
    auto* listener = static_cast<Listener*>(self);
    const auto listeners = listener->listeners_;
    listeners->with([&](Listeners& all) {
      std::erase_if(all.list, [&](const auto& each) { return each.get() == listener; });
    });
  }

 private:
  ParkedConnection<Queue> queue_;
  const Options options_;
  const std::shared_ptr<Locked<Listeners>> listeners_;
  // The frames taken but not yet handed to the server; its thread alone touches them.
  std::string unwritten_;
  size_t written_ = 0;
};

EventStream::EventStream(Options options) : options_(options) {}

void EventStream::publish(std::string_view name, const nlohmann::ordered_json& payload) {
  const std::string frame = event_frame(name, payload);
  const auto targets = listeners_->with([](Listeners& all) { return all.list; });
  for (const auto& listener : targets) listener->push(frame);
}

MHD_Response* EventStream::attach(MHD_Connection* connection) {
  auto listener = std::make_shared<Listener>(connection, options_, listeners_);
  const bool open = listeners_->with([&](Listeners& all) {
    if (all.closed) return false;
    all.list.push_back(listener);
    return true;
  });
  if (!open) return nullptr;
  // The list keeps the listener for as long as the response lives: forget() takes it out.
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &Listener::read,
                                                             listener.get(), &Listener::forget);
  if (!response) {
    Listener::forget(listener.get());
    return nullptr;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  return response;
}

void EventStream::probe_quiet_listeners() {
  const auto targets = listeners_->with([](Listeners& all) { return all.list; });
  for (const auto& listener : targets) listener->probe_if_quiet();
}

void EventStream::close() {
  const auto targets = listeners_->with([](Listeners& all) {
    all.closed = true;
    return all.list;
  });
  for (const auto& listener : targets) listener->close();
}

size_t EventStream::listener_count() {
  return listeners_->with([](Listeners& all) { return all.list.size(); });
}

}  // namespace vm
