// The page's event stream: every emitted event fans out to each connected listener as one
// server-sent-event frame; a listener that disconnects or falls too far behind is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.hpp"

namespace httplib {
struct Response;
}

namespace vm {

// `event: <name>\ndata: <compact JSON>\n\n`
std::string event_frame(std::string_view name, const nlohmann::ordered_json& payload);

class EventStream {
 public:
  struct Options {
    // How long a listener's writer waits for a frame before it re-checks its connection.
    std::chrono::milliseconds slice{100};
    // Quiet time after which ":\n\n" (a comment, which readers skip) tests the connection.
    std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
    // Frames a listener may have waiting before it counts as gone.
    size_t backlog = 4096;
  };

  EventStream() : EventStream(Options{}) {}
  explicit EventStream(Options options);

  // Safe from any thread; writes nothing to a socket itself.
  void publish(std::string_view name, const nlohmann::ordered_json& payload);

  // Makes `response` a stream of the events published from now on. It ends when the client goes,
  // or when `stopping` turns true.
  void attach(httplib::Response& response, const std::atomic<bool>& stopping);

  size_t listener_count();

 private:
  class Listener;
  using Listeners = Locked<std::vector<std::shared_ptr<Listener>>>;

  Options options_;
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>("event listeners poisoned");
};

}  // namespace vm
