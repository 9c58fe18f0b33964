// The dispatcher: exact names, argument errors in parameter order, and where handlers run.

#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/test/test_shell.hpp"

namespace vm {
namespace {

std::thread::id ran_on;

Result<int64_t> echo_prod(int64_t prod_num) {
  ran_on = std::this_thread::get_id();
  return prod_num;
}

Result<std::string> two_args(int64_t user_id, std::string name) {
  return fmt::format("{}:{}", user_id, name);
}

Result<std::optional<std::string>> maybe(std::optional<std::string> level) { return level; }

Result<void> refuse(const DbState& db) { return fail("cannot open {}: nope", db.db_path.string()); }

Result<std::string> runtime_echo(std::string text) {
  ran_on = std::this_thread::get_id();
  return text;
}

using enum RunsOn;

const Command table[] = {
    {"download_library", main_thread, bind<echo_prod>(integer("prodNum"))},
    {"db_upsert_files", main_thread, bind<two_args>(integer("userId"), text("files"))},
    {"log_message", main_thread, bind<maybe>(optional_text("level"))},
    {"db_get_meta", main_thread, bind<refuse>()},
    {"api_get_libs", runtime, bind<runtime_echo>(text("auth"))},
};

class DispatcherTest : public ::testing::Test {
 protected:
  States states{
      .db = {"/nowhere/vldx.db"}, .credentials = {}, .api = {}, .download = {}, .queue = {}, .data_dir = {}};
  Settings settings;
  TestShell shell;
  Runtime runtime;
  Context context{states, settings, shell, runtime};
  Dispatcher dispatcher{context, table};

  // Dispatches on the calling thread, as the shell does on the main thread, and waits the answer.
  Reply call(std::string_view name, const char* args) {
    std::promise<Reply> answer;
    dispatcher.dispatch(name, json::parse(args), [&](Reply r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"Download_library", "download_library ", "download", ""}) {
    const Reply r = call(name, R"({"prodNum": 1})");
    EXPECT_EQ(r.kind, Reply::Kind::not_found) << name;
    EXPECT_EQ(r.body, fmt::format("command {} not found", name));
  }
  EXPECT_EQ(call("download_library", R"({"prodNum": 12})").body, 12);
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"download_library", R"({"prodNum": "12"})",
       "invalid args `prodNum` for command `download_library`: invalid type: string \"12\", expected i64"},
      {"download_library", R"({"prodNum": 12.0})",
       "invalid args `prodNum` for command `download_library`: invalid type: floating point `12.0`, expected "
       "i64"},
      {"download_library", R"({"prod_num": 12})",
       "invalid args `prodNum` for command `download_library`: command download_library missing required key "
       "prodNum"},
      {"db_upsert_files", R"({"userId": "x", "files": 3})",
       "invalid args `userId` for command `db_upsert_files`: invalid type: string \"x\", expected i64"},
      {"db_upsert_files", R"({"userId": 1, "files": 3})",
       "invalid args `files` for command `db_upsert_files`: invalid type: integer `3`, expected a string"},
      {"api_get_libs", R"({})",
       "invalid args `auth` for command `api_get_libs`: command api_get_libs missing required key auth"},
  };
  for (const auto& c : cases) {
    const Reply r = call(c.command, c.args);
    EXPECT_EQ(r.kind, Reply::Kind::argument_error) << c.args;
    EXPECT_EQ(r.body, c.error);
  }
}

TEST_F(DispatcherTest, AbsentAndNullOptionalsAreNone) {
  EXPECT_EQ(call("log_message", "{}").body, nullptr);
  EXPECT_EQ(call("log_message", R"({"level": null})").body, nullptr);
  EXPECT_EQ(call("log_message", R"({"level": ""})").body, "");
  EXPECT_EQ(call("log_message", R"({"level": 3})").kind, Reply::Kind::argument_error);
}

TEST_F(DispatcherTest, HandlerErrorsPassUnchangedAndStatesAreSupplied) {
  const Reply r = call("db_get_meta", "{}");
  EXPECT_EQ(r.kind, Reply::Kind::handler_error);
  EXPECT_EQ(r.body, "cannot open /nowhere/vldx.db: nope");
}

TEST_F(DispatcherTest, MainThreadCommandsAnswerBeforeDispatchReturns) {
  bool answered = false;
  dispatcher.dispatch("download_library", json::parse(R"({"prodNum": 5})"), [&](Reply) { answered = true; });
  EXPECT_TRUE(answered);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, RuntimeCommandsRunOnTheRuntime) {
  const Reply r = call("api_get_libs", R"({"auth": "a"})");
  EXPECT_EQ(r.body, "a");
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vm
