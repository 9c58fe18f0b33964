// The page's event stream: every emitted event fans out to each connected listener as one
// server-sent-event frame; a listener that disconnects or falls too far behind is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.hpp"

struct MHD_Connection;
struct MHD_Response;

namespace vm {

// `event: <name>\ndata: <compact JSON>\n\n`
std::string event_frame(std::string_view name, const nlohmann::ordered_json& payload);

class EventStream {
 public:
  struct Options {
    // Quiet time after which ":\n\n" (a comment, which readers skip) tests the connection.
    std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
    // Frames a listener may have waiting before it counts as gone.
    size_t backlog = 4096;
  };

  EventStream() : EventStream(Options{}) {}
  explicit EventStream(Options options);

  // Safe from any thread; writes nothing to a socket itself.
  void publish(std::string_view name, const nlohmann::ordered_json& payload);

  // On the server's thread: a response that streams to `connection` the events published from
  // now on, for the caller to queue and release. Null once the stream is closed, or when the
  // library cannot make one.
  MHD_Response* attach(MHD_Connection* connection);

  // Wakes the listeners that have been quiet for a heartbeat, so that they write one. Any thread.
  void probe_quiet_listeners();

  // Ends every stream and refuses new ones. Any thread.
  void close();

  size_t listener_count();

 private:
  class Listener;
  struct Listeners {
    std::vector<std::shared_ptr<Listener>> list;
    bool closed = false;
  };

  Options options_;
  std::shared_ptr<Locked<Listeners>> listeners_ =
      std::make_shared<Locked<Listeners>>("event listeners poisoned");
};

}  // namespace vm
