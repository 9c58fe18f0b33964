// A GLib main loop on a thread of its own, for stand-ins that answer or watch the session bus while
// the test's own thread blocks in the code under test.
#pragma once

#include <glib.h>

#include <functional>
#include <thread>

namespace vm::testing {

class GlibLoopThread {
 public:
  // `start` and `finish` run on the loop's thread with the loop's context as its default, before
  // the loop runs and after it ends. Declare this member last so that whatever the callbacks use
  // outlives the thread.
  GlibLoopThread(std::function<void()> start, std::function<void()> finish)
      : thread_([this, start = std::move(start), finish = std::move(finish)] {
          g_main_context_push_thread_default(context_);
          start();
          g_main_loop_run(loop_);
          finish();
          g_main_context_pop_thread_default(context_);
        }) {}
  ~GlibLoopThread() {
    // Quitting from inside the loop: a quit that came before the loop started would be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GlibLoopThread(const GlibLoopThread&) = delete;
  GlibLoopThread& operator=(const GlibLoopThread&) = delete;

 private:
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::thread thread_;
};

}  // namespace vm::testing
