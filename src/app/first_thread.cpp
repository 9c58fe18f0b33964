// Before any library is initialised, checks that the process can start a thread at all: WebKit's
// allocator starts one while the program loads and stops the process with SIGILL when it cannot.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/start_failure.hpp"

namespace {

void* note_id(void* id) {
  *static_cast<pid_t*>(id) = gettid();
  return nullptr;
}

// Runs from .preinit_array, before the shared libraries' initialisers, so it uses libc alone.
void check_first_thread(int, char**, char**) {
  pthread_t thread;
  pid_t id = 0;
  if (const int error = pthread_create(&thread, nullptr, &note_id, &id); error != 0) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "no thread could be started: %s", std::strerror(error));
    vm::cannot_start(reason);
  }
  pthread_join(thread, nullptr);
  // The kernel counts a thread against the process limit until it is reaped, a moment after join
  // returns; WebKit's thread would otherwise find the last free place still taken.
  char task[64];
  std::snprintf(task, sizeof task, "/proc/self/task/%d", static_cast<int>(id));
  for (int i = 0; i < 1000 && access(task, F_OK) == 0; ++i) usleep(1000);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const first_thread_check)(int, char**,
                                                                               char**) = &check_first_thread;

}  // namespace
