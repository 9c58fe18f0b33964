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
    {
      std::lock_guard lock(mutex_);
      if (take(value_, closed_)) return true;
      parked_ = true;
    }
    // A resume that came first voids this suspend; the callback is then simply called again.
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

  // parked_ is true from the callback's decision to wait until the one resume that ends it. While
  // it is true the connection cannot end (its callback is still running, or it is suspended, and
  // the server neither reads, writes nor times out a suspended connection), so a resume never
  // reaches a connection that is gone. The resume runs under the lock, so once close() has passed,
  // no other thread is still resuming: stopping the server then finds no connection suspended.
  MHD_Connection* const connection_;
  std::mutex mutex_;
  T value_{};
  bool parked_ = false;
  bool closed_ = false;
};

}  // namespace vm
