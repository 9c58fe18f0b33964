// The pump runs on the main loop. A download pushes thousands of counter events a second; each
// evaluation costs the main loop and the web process a round trip, so they are joined instead.

#include "platform/gtk/script_pump.hpp"

#include <algorithm>

namespace vm::gtk {

ScriptPump::~ScriptPump() {
  if (timer_) g_source_remove(timer_);
}

void ScriptPump::send(std::string script, std::optional<MergeKey> merge) {
  if (waiting_.push(std::move(script), std::move(merge)) != EventCoalescer::Wake::none)
    hooks_.post([self = std::weak_ptr(self_)] {
      if (const auto pump = self.lock()) (*pump)->pump();
    });
}

void ScriptPump::pump() {
  if (in_flight_) return;  // the evaluation's end pumps again
  const EventCoalescer::Waiting waiting = waiting_.waiting();
  if (waiting.empty) return;
  const auto now = Clock::now();
  if (!waiting.urgent && now < last_ + frame_) {
    if (!timer_) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(last_ + frame_ - now);
      timer_ = g_timeout_add(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(wait.count(), 1)),
                             &ScriptPump::on_timer, this);
    }
    return;
  }
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  std::string script;
  for (const std::string& part : waiting_.take()) script += part;
  if (script.empty()) return;
  script += "void 0;";  // the evaluation's value travels back: keep it empty
  last_ = now;
  in_flight_ = true;
  hooks_.evaluate(script, [self = std::weak_ptr(self_)] {
    const auto pump = self.lock();
    if (!pump) return;
    (*pump)->in_flight_ = false;
    (*pump)->pump();
  });
}

gboolean ScriptPump::on_timer(gpointer self) {
  auto* pump = static_cast<ScriptPump*>(self);
  pump->timer_ = 0;
  pump->pump();
  return G_SOURCE_REMOVE;
}

}  // namespace vm::gtk
