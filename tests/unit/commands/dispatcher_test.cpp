// The dispatcher: exact names, argument errors in parameter order, and where handlers run.

#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "support/test_shell.hpp"

namespace vm {
namespace {

// Written by echo_prod and runtime_echo with the thread that ran them; tests compare it with their
// own thread after the reply arrives.
std::thread::id ran_on;

// Returns prodNum unchanged, so a body of 12 shows the integer was read and passed through.
Result<int64_t> echo_prod(int64_t prod_num) {
  ran_on = std::this_thread::get_id();
  return prod_num;
}

Result<std::string> two_args(int64_t user_id, std::string name) {
  return fmt::format("{}:{}", user_id, name);
}

Result<std::optional<std::string>> maybe(std::optional<std::string> level) { return level; }

// Takes the database state and no argument. Its error text holds db_path, which shows bind
// supplied the state from the context.
Result<void> refuse(const DbState& db) { return fail("cannot open {}: nope", db.db_path.string()); }

Result<std::string> runtime_echo(std::string text) {
  ran_on = std::this_thread::get_id();
  return text;
}

// A runtime command that holds its thread until the test lets it go.
std::promise<void> holding;
// Shared by hold and the parameterised test. A promise can be set only once, so the test gives
// holding and hold_until fresh values before each dispatch of hold.
std::shared_future<void> hold_until;
Result<void> hold() {
  // Tells the test that hold is running and holds its runtime thread, then blocks until released.
  holding.set_value();
  hold_until.wait();
  return {};
}

using enum RunsOn;

// bind lists the readers in parameter order, which is the order argument errors are reported in,
// as the join_two cases show.
const Command table[] = {
    {"echo_number", main_thread, bind<echo_prod>(integer("prodNum"))},
    {"join_two", main_thread, bind<two_args>(integer("userId"), text("files"))},
    {"echo_optional", main_thread, bind<maybe>(optional_text("level"))},
    {"refuse", main_thread, bind<refuse>()},
    {"echo_on_runtime", runtime, bind<runtime_echo>(text("auth"))},
    {"hold", runtime, bind<hold>()},
};

class DispatcherTest : public ::testing::Test {
 protected:
  // A database path that does not exist, which refuse repeats in its error.
  States states{
      .db = {"/nowhere/vldx.db"}, .credentials = {}, .api = {}, .download = {}, .queue = {}, .data_dir = {}};
  Settings settings;
  TestShell shell;
  Runtime runtime;
  Context context{states, settings, shell, runtime};
  Dispatcher dispatcher{context, table};

  // Dispatches on the calling thread, as the shell does on the main thread, and waits the answer.
  Reply call(std::string_view name, const char* args) {
    // The promise takes the reply whether the callback runs inside dispatch, for main-thread
    // commands, or later on a runtime thread; get blocks until it is set.
    std::promise<Reply> answer;
    dispatcher.dispatch(name, json::parse(args), [&](Reply r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"Echo_number", "echo_number ", "echo", ""}) {
    const Reply r = call(name, R"({"prodNum": 1})");
    EXPECT_EQ(r.kind, Reply::Kind::not_found) << name;
    // The body repeats the name as sent, including the empty name and the trailing space.
    EXPECT_EQ(r.body, fmt::format("command {} not found", name));
  }
  EXPECT_EQ(call("echo_number", R"({"prodNum": 12})").body, 12);
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // A differently spelled key counts as missing. When both keys of join_two are wrong, only userId
  // is reported, since it is read first.
  const Case cases[] = {
      {"echo_number", R"({"prodNum": "12"})",
       "invalid args `prodNum` for command `echo_number`: invalid type: string \"12\", expected i64"},
      {"echo_number", R"({"prodNum": 12.0})",
       "invalid args `prodNum` for command `echo_number`: invalid type: floating point `12.0`, expected "
       "i64"},
      {"echo_number", R"({"prod_num": 12})",
       "invalid args `prodNum` for command `echo_number`: command echo_number missing required key "
       "prodNum"},
      {"join_two", R"({"userId": "x", "files": 3})",
       "invalid args `userId` for command `join_two`: invalid type: string \"x\", expected i64"},
      {"join_two", R"({"userId": 1, "files": 3})",
       "invalid args `files` for command `join_two`: invalid type: integer `3`, expected a string"},
      {"echo_on_runtime", R"({})",
       "invalid args `auth` for command `echo_on_runtime`: command echo_on_runtime missing required key "
       "auth"},
  };
  for (const auto& c : cases) {
    const Reply r = call(c.command, c.args);
    EXPECT_EQ(r.kind, Reply::Kind::argument_error) << c.args;
    EXPECT_EQ(r.body, c.error);
  }
}

TEST_F(DispatcherTest, AbsentAndNullOptionalsAreNone) {
  EXPECT_EQ(call("echo_optional", "{}").body, nullptr);
  EXPECT_EQ(call("echo_optional", R"({"level": null})").body, nullptr);
  // An empty string is a value, not none.
  EXPECT_EQ(call("echo_optional", R"({"level": ""})").body, "");
  EXPECT_EQ(call("echo_optional", R"({"level": 3})").kind, Reply::Kind::argument_error);
}

TEST_F(DispatcherTest, HandlerErrorsPassUnchangedAndStatesAreSupplied) {
  const Reply r = call("refuse", "{}");
  EXPECT_EQ(r.kind, Reply::Kind::handler_error);
  // The handler's text passes with no command prefix, unlike argument errors.
  EXPECT_EQ(r.body, "cannot open /nowhere/vldx.db: nope");
}

TEST_F(DispatcherTest, MainThreadCommandsAnswerBeforeDispatchReturns) {
  bool answered = false;
  // answered is checked without waiting, so the callback must have run inside dispatch; ran_on
  // confirms the handler ran on the test thread.
  dispatcher.dispatch("echo_number", json::parse(R"({"prodNum": 5})"), [&](Reply) { answered = true; });
  EXPECT_TRUE(answered);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, RuntimeCommandsRunOnTheRuntime) {
  const Reply r = call("echo_on_runtime", R"({"auth": "a"})");
  EXPECT_EQ(r.body, "a");
  // ran_on is written in the handler before it returns, and the future's get orders that write
  // before this read.
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// With its one thread held, the runtime has no thread for a second command: at its cap, or
// because the system would start none.
struct Refusal {
  // why names the instance, max_task_threads sets the runtime's cap, out_of_threads makes thread
  // starts fail once hold has its thread, and answer is the expected handler error.
  const char* why;
  std::size_t max_task_threads;
  bool out_of_threads;
  const char* answer;
};

class DispatcherWithoutAThread : public ::testing::TestWithParam<Refusal> {};

TEST_P(DispatcherWithoutAThread, RefusesARuntimeCommandSayingWhyAndRunsTheNextOnceFree) {
  const Refusal& refusal = GetParam();
  States states;
  Settings settings;
  TestShell shell;
  std::atomic<bool> out_of_threads{false};
  // One processor and the chosen cap. start_thread throws EAGAIN while out_of_threads is set, as
  // std::thread does at a process limit.
  Runtime runtime(RuntimeLimits{.processors = 1,
                                .max_task_threads = refusal.max_task_threads,
                                .start_thread = [&](std::function<void()> body) {
                                  if (out_of_threads)
                                    throw std::system_error(EAGAIN, std::generic_category());
                                  return std::thread(std::move(body));
                                }});
  const Dispatcher dispatcher{Context{states, settings, shell, runtime}, table};
  std::promise<void> release;
  // Fresh values for each instance, since the globals still hold the previous run's spent promise
  // and future.
  hold_until = release.get_future().share();
  holding = {};
  auto held = holding.get_future();

  std::promise<Reply> first;
  dispatcher.dispatch("hold", json::object(), [&](Reply r) { first.set_value(std::move(r)); });
  // Waits until hold runs, so the runtime's only thread is busy before the second dispatch.
  held.wait();
  // Set only now, so that hold itself got its thread.
  out_of_threads = refusal.out_of_threads;
  std::optional<Reply> refused;
  dispatcher.dispatch("echo_on_runtime", json::parse(R"({"auth": "a"})"),
                      [&](Reply r) { refused = std::move(r); });
  // A refusal is answered before dispatch returns, like a main-thread command.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Reply::Kind::handler_error);
  // AtItsCap: with a cap of 1 and hold running, the reply is "all 1 task threads are busy" after
  // the "cannot run echo_on_runtime: " prefix. OutOfThreads: a cap of 256 leaves room, but the
  // thread start throws.
  EXPECT_EQ(refused->body, refusal.answer);

  release.set_value();
  EXPECT_EQ(first.get_future().get().kind, Reply::Kind::value);
  // The held command answers a moment before its thread is free again; once joined, none is busy.
  runtime.join();
  // Lets thread starts succeed again, so the next command gets a thread.
  out_of_threads = false;
  std::promise<Reply> next;
  dispatcher.dispatch("echo_on_runtime", json::parse(R"({"auth": "b"})"),
                      [&](Reply r) { next.set_value(std::move(r)); });
  const Reply answered = next.get_future().get();
  EXPECT_EQ(answered.kind, Reply::Kind::value);
  EXPECT_EQ(answered.body, "b");
  // Waits for the last command's thread before the runtime and the locals its callback captured go
  // out of scope.
  runtime.join();
}

// The last lambda names each instance after why, such as AtItsCap.
INSTANTIATE_TEST_SUITE_P(Refusals, DispatcherWithoutAThread,
                         ::testing::Values(Refusal{"AtItsCap", 1, false,
                                                   "cannot run echo_on_runtime: all 1 task threads are busy"},
                                           Refusal{"OutOfThreads", 256, true,
                                                   "cannot run echo_on_runtime: no thread could be started: "
                                                   "Resource temporarily unavailable"}),
                         [](const auto& info) { return std::string(info.param.why); });

}  // namespace
}  // namespace vm
