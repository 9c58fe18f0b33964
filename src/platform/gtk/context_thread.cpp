// The context thread: created with an explicit 8 MiB stack, joined at once.

#include "platform/gtk/context_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vm::gtk {
namespace {

struct Job {
  std::span<const EmbeddedFile> page_files;
  const Settings* settings;
  std::optional<Result<AppContext>> result;
};

void* build(void* argument) {
  auto* job = static_cast<Job*>(argument);
  job->result.emplace(build_context(job->page_files, *job->settings));
  return nullptr;
}

}  // namespace

AppContext build_context_on_own_thread(std::span<const EmbeddedFile> page_files, const Settings& settings) {
  Job job{page_files, &settings, std::nullopt};
  pthread_attr_t attributes;
  pthread_t thread;
  const bool created = pthread_attr_init(&attributes) == 0 &&
                       pthread_attr_setstacksize(&attributes, context_thread_stack_size) == 0 &&
                       pthread_create(&thread, &attributes, &build, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) {
    fmt::print(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    fmt::print(stderr, "the generated application context failed during creation: {}\n",
               job.result ? job.result->error() : std::string("no result"));
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(**job.result);
}

}  // namespace vm::gtk
