// The real command table: every command the program has so far, once, on its thread, with its
// argument keys read in order and in their exact JSON forms. No handler runs here: each call
// carries a bad argument, so the answer shows which key was read and as what.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

using nlohmann::json;
using enum RunsOn;

// Optional forms take null or absence as none. Record keys take structured JSON: accepted() gives
// an object for auth and an empty array for the rest.
enum class Form { text, integer, number, boolean, optional_text, optional_number, optional_boolean, record };

struct Key {
  const char* name;
  Form form;
};

// The key order is the order the handler reads them, and so the order in which argument errors
// surface.
struct Expected {
  const char* name;
  RunsOn runs;
  std::vector<Key> keys;
};

// Shared by the api_ commands that take a session; its accepted value is an object with secret and
// userId.
const Key auth{"auth", Form::record};

// clang-format off
const std::vector<Expected> expected_table = {
    {"read_eula", main_thread, {}},
    // The opener may live as long as the browser or file manager it starts: never on the window's loop.
    {"open_url", runtime, {{"url", Form::text}}},
    {"open_path", runtime, {{"path", Form::text}}},
    {"path_exists", main_thread, {{"path", Form::text}}},
    {"userdata_dir", main_thread, {}},
    {"log_message", main_thread, {{"level", Form::optional_text}, {"message", Form::text}}},
    {"set_progress", main_thread, {{"progress", Form::optional_number}}},
    {"get_saved_password", main_thread, {{"account", Form::text}}},
    {"set_saved_password", main_thread, {{"account", Form::text}, {"password", Form::text}}},
    {"db_get_meta", main_thread, {{"metaKey", Form::text}}},
    {"db_set_meta", main_thread, {{"metaKey", Form::text}, {"metaValue", Form::text}}},
    {"db_get_libmeta", main_thread, {{"prodNum", Form::integer}, {"metaKey", Form::text}}},
    {"db_set_libmeta", main_thread, {{"prodNum", Form::integer}, {"metaKey", Form::text}, {"metaValue", Form::text}}},
    {"db_get_files", main_thread, {{"prodNum", Form::integer}, {"userId", Form::integer}}},
    {"db_get_libraries", main_thread, {{"userId", Form::integer}}},
    {"db_upsert_libraries", main_thread, {{"userId", Form::integer}, {"libs", Form::record}}},
    {"db_upsert_files", main_thread, {{"userId", Form::integer}, {"files", Form::record}, {"libStatus", Form::optional_text}, {"updateOnly", Form::optional_boolean}}},
    {"db_set_file_status", main_thread, {{"fileId", Form::text}, {"status", Form::text}}},
    {"db_set_library_install_location", main_thread, {{"prodNum", Form::integer}, {"installLocation", Form::text}}},
    {"download_location_preference", main_thread, {}},
    {"get_preferences", main_thread, {}},
    {"set_preferences", main_thread, {{"preferences", Form::record}}},
    {"download_servers", main_thread, {}},
    {"show_directory_dialog", runtime, {{"defaultPath", Form::optional_text}}},
    {"list_archive", runtime, {{"path", Form::text}}},
    {"extract_archive", runtime, {{"path", Form::text}, {"destDir", Form::text}}},
    {"read_version_file", main_thread, {{"location", Form::text}}},
    {"mark_installed", main_thread, {{"prodNum", Form::integer}, {"location", Form::text}}},
    {"api_login", runtime, {{"username", Form::text}, {"password", Form::text}}},
    {"api_login_raw", runtime, {{"username", Form::text}, {"password", Form::text}}},
    {"api_resend_otp", runtime, {auth, {"authyId", Form::text}}},
    {"api_verify_otp", runtime, {auth, {"otp", Form::text}, {"authyId", Form::text}}},
    {"api_get_libs", runtime, {auth}},
    {"api_get_update_files", runtime, {auth, {"prodNum", Form::integer}}},
    {"api_get_download_files", runtime, {auth, {"downloadCode", Form::text}, {"preferredServer", Form::optional_text}}},
    {"api_direct_download_link", main_thread, {{"prodNum", Form::integer}}},
    {"fetch_cover_art", runtime, {{"prodNum", Form::integer}}},
    {"api_is_online", runtime, {}},
    {"send_log_file", runtime, {auth}},
    {"start_download", runtime, {{"fileId", Form::text}, {"url", Form::text}, {"destDir", Form::text}}},
    {"cancel_download", main_thread, {{"fileId", Form::text}}},
    {"download_library", runtime, {{"prodNum", Form::integer}}},
    {"resume_pending_downloads", runtime, {{"userId", Form::integer}}},
    {"pause_downloads", main_thread, {}},
    {"resume_downloads", main_thread, {}},
    {"downloads_paused", main_thread, {}},
    {"downloads_in_progress", main_thread, {}},
    {"is_downloading", main_thread, {{"prodNum", Form::integer}}},
    {"remove_from_downloads", main_thread, {{"prodNum", Form::integer}}},
    {"check_for_update", runtime, {}},
    {"download_update", runtime, {}},
    {"restart_app", main_thread, {}},
};
// clang-format on

// A value each form accepts, and one it refuses with the reason the reader gives.
json accepted(const Key& key) {
  // Each value must pass its reader so the command goes on to read the next key. Optional forms
  // get null, which means none.
  switch (key.form) {
    case Form::text:
      return "x";
    case Form::integer:
      return 1;
    case Form::number:
      return 0.5;
    case Form::boolean:
      return true;
    case Form::optional_text:
    case Form::optional_number:
    case Form::optional_boolean:
      return nullptr;
    case Form::record:
      // auth gets an object carrying secret and userId, and every other record key gets an empty
      // array; later keys are reached only if these pass.
      return key.name == std::string_view("auth") ? json{{"secret", "s"}, {"userId", 1}} : json::array();
  }
  // Reached only if the form held no listed enumerator; it gives the function a return value on
  // every path.
  return nullptr;
}

// The bad value for a key, and the exact text its reader should give after the command prefix.
struct Refused {
  json value;
  std::string reason;  // empty: the record reader's own reason, not checked here
};

Refused refused(const Key& key) {
  switch (key.form) {
    case Form::text:
    case Form::optional_text:
      // An optional form shares the refusal of its required form, since a wrong type is refused
      // even where null would be taken.
      return {1, "invalid type: integer `1`, expected a string"};
    case Form::integer:
      // 12.0 is refused as an integer although its value is whole, as in the reader tests.
      return {12.0, "invalid type: floating point `12.0`, expected i64"};
    case Form::number:
    case Form::optional_number:
      return {"1", "invalid type: string \"1\", expected f64"};
    case Form::boolean:
    case Form::optional_boolean:
      return {1, "invalid type: integer `1`, expected a boolean"};
    case Form::record:
      // A string is no record. The reason is left empty, so only the prefix is checked.
      return {"x", ""};
  }
  return {};
}

// The refusal of null where a value is required.
std::string null_reason(Form form) {
  // Only required scalar forms get a reason. The caller skips optional forms, and record falls to
  // the empty default, which leaves only the prefix checked.
  switch (form) {
    case Form::text:
      return "invalid type: null, expected a string";
    case Form::integer:
      return "invalid type: null, expected i64";
    case Form::number:
      return "invalid type: null, expected f64";
    case Form::boolean:
      return "invalid type: null, expected a boolean";
    default:
      return "";
  }
}

bool is_optional(Form form) {
  return form == Form::optional_text || form == Form::optional_number || form == Form::optional_boolean;
}

class CommandTableTest : public ::testing::Test {
 protected:
  testing::CommandHarness commands;
  // Valid because commands is declared first and so is built before this reference binds to it.
  const Dispatcher& dispatcher = commands.dispatcher;

  Reply call(std::string_view name, json args) { return commands.call(name, std::move(args)); }

  void expect_argument_error(const Expected& command, const json& args, const Key& key,
                             const std::string& reason) {
    const Reply r = call(command.name, args);
    // A wrong kind does not stop the helper, so the body text that came back is still shown.
    EXPECT_EQ(r.kind, Reply::Kind::argument_error) << command.name << " " << args.dump();
    // Every argument error starts by naming the key and the command. This prefix is always
    // checked, and the reason only when it is non-empty.
    const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", key.name, command.name);
    // A failed ASSERT returns from this helper only; the calling test goes on to its next check.
    ASSERT_TRUE(r.body.is_string()) << r.body.dump();
    const std::string text = r.body.get<std::string>();
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    if (!reason.empty()) {
      EXPECT_EQ(text, prefix + reason);
    }
  }
};

TEST_F(CommandTableTest, HoldsEachCommandOnceOnItsThread) {
  // A multiset, so a name registered twice counts 2 and fails the count check below.
  std::multiset<std::string_view> names;
  for (const Command& c : command_table()) names.insert(c.name);
  std::set<std::string_view> expected_names;
  for (const Expected& e : expected_table) {
    expected_names.insert(e.name);
    EXPECT_EQ(names.count(e.name), 1u) << e.name;
    // Guarded by knows, so a command the dispatcher lacks reports only the count failure.
    if (dispatcher.knows(e.name)) {
      EXPECT_EQ(dispatcher.runs_on(e.name), e.runs) << e.name;
    }
  }
  // The reverse direction: a command in the table but not in expected_table fails here.
  for (const std::string_view name : names) EXPECT_TRUE(expected_names.contains(name)) << name;
}

TEST_F(CommandTableTest, ReadsEachKeyInOrderInItsExactForm) {
  for (const Expected& command : expected_table) {
    // Each key is probed with only the earlier keys set to good values. The error must name this
    // key, which proves it is read after them. Example: db_set_libmeta with prodNum 1 and metaKey
    // 1 answers "invalid args `metaKey` for command `db_set_libmeta`: invalid type: integer `1`,
    // expected a string".
    json before = json::object();  // good values for the keys read so far
    for (const Key& key : command.keys) {
      json args = before;
      const Refused bad = refused(key);
      args[key.name] = bad.value;
      expect_argument_error(command, args, key, bad.reason);

      if (!is_optional(key.form)) {
        // Absent, or null, a required key is refused; the same key under another case is not it.
        expect_argument_error(command, before, key,
                              fmt::format("command {} missing required key {}", command.name, key.name));
        // Capitalising the first letter, as in metaKey to MetaKey, checks that keys match
        // case-sensitively. A good value under the wrong case must still count as missing.
        json other_case = before;
        std::string shouted = key.name;
        shouted[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouted[0])));
        other_case[shouted] = accepted(key);
        expect_argument_error(command, other_case, key,
                              fmt::format("command {} missing required key {}", command.name, key.name));
        // args still holds the bad value under the real key; replacing it with null checks null
        // apart from absence.
        args[key.name] = nullptr;
        expect_argument_error(command, args, key, null_reason(key.form));
      }
      // Added only after every check, so the next key is probed with this one satisfied.
      before[key.name] = accepted(key);
    }
  }
}

TEST_F(CommandTableTest, AnOptionalKeyAbsentOrNullLetsTheNextKeyBeRead) {
  for (const Expected& command : expected_table) {
    // Written as i + 1 < size so an empty key list gives no unsigned underflow, and so each
    // optional key probed has a key after it.
    for (size_t i = 0; i + 1 < command.keys.size(); ++i) {
      if (!is_optional(command.keys[i].form)) continue;
      json args = json::object();
      // Only the keys before the optional one are filled, so the first call leaves the optional
      // key absent.
      for (size_t j = 0; j < i; ++j) args[command.keys[j].name] = accepted(command.keys[j]);
      const Key& next = command.keys[i + 1];
      const Refused bad = refused(next);
      args[next.name] = bad.value;
      expect_argument_error(command, args, next, bad.reason);
      // The second call sends it as explicit null. Both calls must reach and refuse the next key.
      // Example: log_message with level absent or null and message 1 names message.
      args[command.keys[i].name] = nullptr;
      expect_argument_error(command, args, next, bad.reason);
    }
  }
}

TEST_F(CommandTableTest, NamesMatchExactly) {
  // A different case, a trailing space and a shortened name must all be not_found.
  for (const char* name : {"Read_eula", "read_eula ", "READ_EULA", "read_eul"}) {
    const Reply r = call(name, json::object());
    EXPECT_EQ(r.kind, Reply::Kind::not_found) << name;
  }
}

// The licence travels byte for byte, each time: CR LF breaks only, none at the end, typographic
// quotes and the euro sign.
TEST_F(CommandTableTest, ReadEulaAnswersTheShippedLicenceByteForByte) {
  const Reply first = call("read_eula", json::object());
  // A call with an unexpected key must give the same body, so extra arguments are ignored and the
  // text is the same each time.
  const Reply second = call("read_eula", json{{"ignored", 1}});
  ASSERT_EQ(first.kind, Reply::Kind::value);
  EXPECT_EQ(first.body, second.body);
  const std::string text = first.body.get<std::string>();
  EXPECT_EQ(text, testing::read_file(VM_SOURCE_DIR "/config/licence.txt"));
  // A short or empty answer stops the test before the byte scan.
  ASSERT_GT(text.size(), 100u);
  // Together the two checks require every line break to be exactly CR LF.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r') << "bare line feed at " << i;
    }
    if (text[i] == '\r') {
      EXPECT_EQ(text[i + 1], '\n') << "bare carriage return at " << i;
    }
  }
  // With the CR LF rule, this means the text ends without a line break.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\xE2\x80\x9C"), std::string::npos);  // left double quotation mark
  EXPECT_NE(text.find("\xE2\x80\x9D"), std::string::npos);  // right double quotation mark
  EXPECT_NE(text.find("\xE2\x82\xAC"), std::string::npos);  // euro sign
}

}  // namespace
}  // namespace vm
