// A connection of the loopback server that waits, suspended, for what another thread hands it: a
// command's reply, or the next event of a stream. No thread is held while it waits.
#pragma once

#include <microhttpd.h>

#include <mutex>

namespace vm {

template <typename T>
class ParkedConnection {
 public:
  explicit ParkedConnection(MHD_Connection* connection) : connection_(connection) {}
  ParkedConnection(const ParkedConnection&) = delete;
  ParkedConnection& operator=(const ParkedConnection&) = delete;

  // On the server's thread, from the connection's own callback: `take(value, closed)` looks under
  // the lock for something to do. When it answers false, the connection is suspended until the
  // next give() that asks for it, or close(); its callback is then called again.
  template <typename Take>
  bool take_or_park(Take take) {
    std::lock_guard lock(mutex_);
    if (take(value_, closed_)) return true;
    parked_ = true;
    MHD_suspend_connection(connection_);
    return false;
  }

  // Any thread: `give(value)` changes the value under the lock, and answers whether the waiting
  // callback should look again.
  template <typename Give>
  void give(Give give) {
    std::lock_guard lock(mutex_);
    if (give(value_) && parked_) resume();
  }

  // Any thread: from now on take() sees `closed`, and a parked connection wakes to see it.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (parked_) resume();
  }

 private:
  void resume() {
    parked_ = false;
    MHD_resume_connection(connection_);
  }

  // parked_ is true from the suspend until the one resume that ends it. Both run under the lock,
  // so a resume always follows its suspend, as the library requires. While parked_ is true the
  // connection cannot end (the server neither reads, writes nor times out a suspended
  // connection), so a resume never reaches a connection that is gone; and once close() has
  // passed, no other thread is still resuming: stopping the server then finds none suspended.
  // Lock order: this lock, then the library's cleanup lock, which suspend and resume hold only
  // for a list update (resume then signals the server's wake-up channel, which never blocks). The
  // library calls the access handler and the content reader without that lock (the reader under
  // its response's lock, which no thread takes while holding this one), so no suspend or resume
  // waits on a thread that waits on it.
  MHD_Connection* const connection_;
  std::mutex mutex_;
  T value_{};
  bool parked_ = false;
  bool closed_ = false;
};

}  // namespace vm
