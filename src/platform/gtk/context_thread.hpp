// Start-up builds the application context on a thread of its own with an 8 MiB stack and waits
// for it, so the build never depends on the size of the main thread's stack.
#pragma once

#include <span>

#include "host/settings.hpp"
#include "platform/embedded_files.hpp"
#include "platform/gtk/app_context.hpp"

namespace vm::gtk {

inline constexpr size_t context_thread_stack_size = 8388608;

// Ends the process when the thread cannot be made (abort) or the build fails (exit code 101).
AppContext build_context_on_own_thread(std::span<const EmbeddedFile> page_files, const Settings& settings);

}  // namespace vm::gtk
