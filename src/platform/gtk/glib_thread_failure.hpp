// GLib ends the process with a trap when it cannot start a thread of its own (its worker context,
// the bus connection's); while the window starts, such a failure ends the start-up cleanly.
#pragma once

namespace vm::gtk {

// While it lives, a thread GLib cannot start ends the process as a start-up short of threads
// does: one line saying why, and exit code 1.
class GlibThreadFailureEndsStart {
 public:
  GlibThreadFailureEndsStart();
  ~GlibThreadFailureEndsStart();

  GlibThreadFailureEndsStart(const GlibThreadFailureEndsStart&) = delete;
  GlibThreadFailureEndsStart& operator=(const GlibThreadFailureEndsStart&) = delete;

 private:
  unsigned handler_;
};

}  // namespace vm::gtk
