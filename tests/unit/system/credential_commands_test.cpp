// The saved-password commands over an in-memory store: they answer what the registered store
// holds, null for an account without an entry, and the store's failure text unchanged.

#include "system/credential_commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "support/command_harness.hpp"

namespace vm {
namespace {

class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(const std::string& account) override {
    // Failure is checked before the map is touched, so an account that has an entry still gets the
    // error while failure holds text, and a failed set writes nothing.
    if (failure) return fail("keychain error: {}", *failure);
    const auto it = entries.find(account);
    // A missing account is a successful result holding nullopt, not an error, which the command
    // later answers as null.
    return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Result<void> set_password(const std::string& account, const std::string& password) override {
    if (failure) return fail("keychain error: {}", *failure);
    // operator[] overwrites an existing entry, so a second set for the same account replaces the
    // first password instead of adding another key.
    entries[account] = password;
    return {};
  }

  // Each account maps to the last password set for it; tests read this directly to count stored
  // keys.
  std::map<std::string, std::string> entries;
  // While this holds text, both methods fail with "keychain error: " followed by it.
  std::optional<std::string> failure;
};

class CredentialCommandsTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryCredentialStore> memory = std::make_shared<MemoryCredentialStore>();
  // The commands take this shared handle, while memory keeps a typed pointer to the same store so
  // tests can inspect entries and set failure.
  const SharedCredentialStore shared{memory};
};

TEST_F(CredentialCommandsTest, AnswersNullForAnAccountWithoutEntry) {
  const auto password = get_saved_password(shared, "ana@example.com");
  ASSERT_TRUE(password);
  EXPECT_EQ(*password, std::nullopt);
}

TEST_F(CredentialCommandsTest, SetReplacesAndKeepsAccountsApart) {
  ASSERT_TRUE(set_saved_password(shared, "ana", "first"));
  ASSERT_TRUE(set_saved_password(shared, "ana", "second"));
  ASSERT_TRUE(set_saved_password(shared, "bo", "second"));
  EXPECT_EQ(*get_saved_password(shared, "ana"), "second");
  EXPECT_EQ(*get_saved_password(shared, "bo"), "second");
  // Two keys, not three: the second set for "ana" replaced the first, and "bo" was stored apart
  // though its password is equal.
  EXPECT_EQ(memory->entries.size(), 2u);
}

TEST_F(CredentialCommandsTest, PassesTheStoresFailureOn) {
  memory->failure = "the keyring is locked";
  const auto got = get_saved_password(shared, "ana");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "keychain error: the keyring is locked");
  const auto set = set_saved_password(shared, "ana", "pw");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "keychain error: the keyring is locked");
  // The refused set left the map empty.
  EXPECT_TRUE(memory->entries.empty());
}

TEST_F(CredentialCommandsTest, AnswerNullOrTheTextThroughTheDispatcher) {
  States states;
  states.credentials = shared;
  testing::CommandHarness commands(std::move(states));
  const auto call = [&](std::string_view name, nlohmann::json args) {
    return commands.call(name, std::move(args));
  };

  // Through the dispatcher, a missing entry and a successful set both answer a JSON null body, and
  // the non-ASCII password comes back byte for byte.
  EXPECT_EQ(call("get_saved_password", {{"account", "ana"}}).body, nullptr);
  EXPECT_EQ(call("set_saved_password", {{"account", "ana"}, {"password", "p\u00e4ss"}}).body, nullptr);
  EXPECT_EQ(call("get_saved_password", {{"account", "ana"}}).body, "p\u00e4ss");

  memory->failure = "the keyring is locked";
  const Reply failed = call("get_saved_password", {{"account", "ana"}});
  // A store failure reaches the page as a handler error whose body is the store's text unchanged.
  EXPECT_EQ(failed.kind, Reply::Kind::handler_error);
  EXPECT_EQ(failed.body, "keychain error: the keyring is locked");
}

}  // namespace
}  // namespace vm
