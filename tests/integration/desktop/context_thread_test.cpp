// The start-up thread that builds the window's context: the build runs on a thread with its own
// 8 MiB stack, and a thread that cannot start is answered as a reason, not an abort.

#include "platform/gtk/context_thread.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vm::gtk {
namespace {

std::size_t stack_asked = 0;

int recording_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                     void* argument) {
  pthread_attr_getstacksize(attributes, &stack_asked);
  return pthread_create(thread, attributes, body, argument);
}

// What pthread_create answers at a process limit.
int failing_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

Settings settings() {
  Settings s;
  s.application_identifier = "com.valdrinaudio.manager";
  return s;
}

TEST(ContextThread, BuildsTheContextOnAThreadWithItsOwnStack) {
  const auto context = build_context_on_own_thread(embedded_files(), settings(), &recording_create);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->application_identifier, "com.valdrinaudio.manager");
  EXPECT_EQ(stack_asked, context_thread_stack_size);
}

TEST(ContextThread, AThreadThatCannotStartIsAnsweredWithTheReason) {
  const auto context = build_context_on_own_thread(embedded_files(), settings(), &failing_create);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "no thread could be started: Resource temporarily unavailable");
}

}  // namespace
}  // namespace vm::gtk
