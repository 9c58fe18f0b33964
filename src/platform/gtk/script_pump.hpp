// Scripts for the page (command answers, events, focus changes) delivered in order as one script
// evaluation at a time: urgent ones at once, byte counters at most once a frame.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_coalescer.hpp"

namespace vm::gtk {

class ScriptPump {
 public:
  struct Hooks {
    // Main thread: runs the script in the page and calls `done` once the page has run it.
    std::function<void(const std::string& script, std::function<void()> done)> evaluate;
    // From any thread: runs the work on the main thread.
    std::function<void(std::function<void()>)> post;
  };

  explicit ScriptPump(Hooks hooks, std::chrono::milliseconds frame = std::chrono::milliseconds(16))
      : hooks_(std::move(hooks)), frame_(frame) {}
  ~ScriptPump();
  ScriptPump(const ScriptPump&) = delete;
  ScriptPump& operator=(const ScriptPump&) = delete;

  // From any thread. Scripts reach the page in the order they were sent; one with a merge key
  // may replace a waiting one with the same key and state.
  void send(std::string script, std::optional<MergeKey> merge = std::nullopt);

 private:
  using Clock = std::chrono::steady_clock;
  void pump();  // main thread
  static gboolean on_timer(gpointer self);

  Hooks hooks_;
  std::chrono::milliseconds frame_;
  // Posts and the page's completions cannot be taken back once handed out: they hold this weakly
  // and find it expired once the pump is gone (they run on the main thread, where the pump ends).
  // The frame timer can be taken back, and the destructor removes it.
  std::shared_ptr<ScriptPump*> self_ = std::make_shared<ScriptPump*>(this);
  EventCoalescer waiting_;
  // Main thread only. One evaluation at a time: while the page is busy, what comes meanwhile
  // waits and goes in the next one, so a slow page gets fewer, larger deliveries.
  bool in_flight_ = false;
  guint timer_ = 0;
  Clock::time_point last_{};
};

}  // namespace vm::gtk
