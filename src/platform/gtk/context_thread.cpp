// The context thread: created with an explicit 8 MiB stack, joined at once.

#include "platform/gtk/context_thread.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace vm::gtk {
namespace {

// Carries the inputs to the thread and its result back; `result` stays empty unless `build` ran.
// It lives on the caller's stack, which is sound because the caller joins before returning.
struct Job {
  std::span<const EmbeddedFile> page_files;
  const Settings* settings;
  std::optional<Result<AppContext>> result;
};

void* build(void* argument) {
  auto* job = static_cast<Job*>(argument);
  // Runs on the new thread, so the build uses the 8 MiB stack set below.
  job->result.emplace(build_context(job->page_files, *job->settings));
  return nullptr;
}

}  // namespace

Result<AppContext> build_context_on_own_thread(std::span<const EmbeddedFile> page_files,
                                               const Settings& settings, PthreadCreate create_thread) {
  Job job{page_files, &settings, std::nullopt};
  pthread_attr_t attributes;
  pthread_t thread;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    // The attributes are destroyed whether or not the thread starts; an error from init, the stack
    // size or the start falls through to the same message.
    error = pthread_attr_setstacksize(&attributes, context_thread_stack_size);
    if (error == 0) error = create_thread(&thread, &attributes, &build, &job);
    pthread_attr_destroy(&attributes);
  }
  // pthread calls return the error number rather than setting errno, hence the generic category.
  if (error != 0) return fail("no thread could be started: {}", std::generic_category().message(error));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    fmt::print(stderr, "the generated application context failed during creation: {}\n",
               job.result ? job.result->error() : std::string("no result"));
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace vm::gtk
