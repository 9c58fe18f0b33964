// Start-up builds the application context on a thread of its own with an 8 MiB stack and waits
// for it, so the build never depends on the size of the main thread's stack.
#pragma once

#include <pthread.h>

#include <span>

#include "base/result.hpp"
#include "host/settings.hpp"
#include "platform/embedded_files.hpp"
#include "platform/gtk/app_context.hpp"

namespace vm::gtk {

inline constexpr size_t context_thread_stack_size = 8388608;

// How the thread is started: pthread_create, which std::thread cannot replace since the stack
// size is set; tests make it fail as a process limit does.
using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Answers the reason when the thread cannot start. Ends the process when the build fails (exit
// code 101).
Result<AppContext> build_context_on_own_thread(std::span<const EmbeddedFile> page_files,
                                               const Settings& settings,
                                               PthreadCreate create_thread = &pthread_create);

}  // namespace vm::gtk
