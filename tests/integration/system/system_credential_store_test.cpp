// The saved-password store against a real Secret Service: run inside scripts/with-session, which
// provides a private session bus and a fresh, unlocked keyring.

#include "system/system_credential_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vm {
namespace {

// Lets VariantPtr release each reply on every return path.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A Secret Service call made on the bus itself, so the test reads the keyring without the code
// under test.
VariantPtr call_secret_service(const char* path, const char* interface, const char* method,
                               GVariant* arguments, const char* reply_type) {
  GError* error = nullptr;
  // Any failure, whether getting the bus or making the call, is recorded as a test failure and
  // leaves a null pointer that callers must check.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method,
                                                      arguments, G_VARIANT_TYPE(reply_type),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                        : nullptr;
  // g_bus_get_sync hands back a reference owned by the caller, which is released once the call is
  // done.
  if (bus) g_object_unref(bus);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return VariantPtr(reply);
}

// The attributes of every item of this program's schema whose user is `account`.
std::vector<std::map<std::string, std::string>> items_of(const std::string& account) {
  GVariantBuilder query;
  // The search matches the program's schema and the user attribute, so items of other accounts or
  // programs are left out.
  g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&query, "{ss}", "xdg:schema", "com.valdrinaudio.manager.Password");
  g_variant_builder_add(&query, "{ss}", "user", account.c_str());
  const VariantPtr found = call_secret_service("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                               "SearchItems", g_variant_new("(a{ss})", &query), "(aoao)");
  std::vector<std::map<std::string, std::string>> items;
  if (!found) return items;
  // SearchItems answers unlocked and locked item paths; only the first list is read, as the
  // keyring is unlocked.
  const VariantPtr unlocked(g_variant_get_child_value(found.get(), 0));
  for (gsize i = 0; i < g_variant_n_children(unlocked.get()); ++i) {
    const VariantPtr path(g_variant_get_child_value(unlocked.get(), i));
    // Each item's attributes are read through the standard Properties interface, whose reply wraps
    // the a{ss} in a variant.
    const VariantPtr reply =
        call_secret_service(g_variant_get_string(path.get(), nullptr), "org.freedesktop.DBus.Properties",
                            "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), "(v)");
    if (!reply) continue;
    const VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    const VariantPtr attributes(g_variant_get_variant(boxed.get()));
    std::map<std::string, std::string>& item = items.emplace_back();
    GVariantIter iter;
    const char *key, *value;
    g_variant_iter_init(&iter, attributes.get());
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) item[key] = value;
  }
  return items;
}

class SystemCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus the tests are skipped, not failed.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus with an unlocked Secret Service: run under scripts/with-session";
  }

  // Each test uses its own accounts, as the keyring is shared by the whole run.
  std::string account(std::string_view suffix = "") const {
    // The test name makes the account unique in the shared keyring, and the suffix lets one test
    // use several accounts.
    return fmt::format("{}{}@example.test", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                       suffix);
  }

  SystemCredentialStore store;
};

TEST_F(SystemCredentialStoreTest, AnAccountWithoutEntryHasNoPassword) {
  // Success with an empty optional means no entry; an error means the lookup itself failed.
  const auto password = store.get_password(account());
  ASSERT_TRUE(password) << password.error();
  EXPECT_EQ(*password, std::nullopt);
}

TEST_F(SystemCredentialStoreTest, SettingAgainReplacesTheOneEntry) {
  ASSERT_TRUE(store.set_password(account(), "first"));
  const auto replaced = store.set_password(account(), "second");
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*store.get_password(account()), "second");

  // Setting twice must leave exactly one item, whose target is the account followed by ".Valdrin
  // Manager".
  const auto items = items_of(account());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("target"), account() + ".Valdrin Manager");
  EXPECT_EQ(items[0].at("user"), account());
}

TEST_F(SystemCredentialStoreTest, TwoAccountsKeepTwoEntries) {
  ASSERT_TRUE(store.set_password(account("-a"), "shared"));
  ASSERT_TRUE(store.set_password(account("-b"), "shared"));
  // Changing -a must leave -b untouched and -a with a single item.
  ASSERT_TRUE(store.set_password(account("-a"), "changed"));
  EXPECT_EQ(*store.get_password(account("-a")), "changed");
  EXPECT_EQ(*store.get_password(account("-b")), "shared");
  EXPECT_EQ(items_of(account("-a")).size(), 1u);
  EXPECT_EQ(items_of(account("-b")).at(0).at("target"), account("-b") + ".Valdrin Manager");
}

TEST_F(SystemCredentialStoreTest, TextBeyondTheBasicPlaneAndZeroBytesComeBackUnchanged) {
  // Characters outside the basic plane take two UTF-16 units each, and the second password holds a
  // zero byte; both must read back exactly.
  for (const std::string& password :
       {std::string("p\u00E4ss \U0001F600 \U0001D11E \u4E2D"), std::string("a\0b", 3)}) {
    const auto stored = store.set_password(account(), password);
    ASSERT_TRUE(stored) << stored.error();
    const auto read = store.get_password(account());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, password);
  }
}

TEST_F(SystemCredentialStoreTest, RefusesMoreThan1280Utf16UnitsAndKeepsTheOldEntry) {
  std::string at_limit;
  // 639 such characters are 1278 units, and the two after them make 1280 units, or 2560 bytes,
  // which is exactly the limit.
  for (int i = 0; i < 639; ++i) at_limit += "\U0001F600";  // two UTF-16 units each
  at_limit += "\u00E9\u4E2D";                              // one each: 1,280 in all
  ASSERT_TRUE(store.set_password(account(), at_limit));
  EXPECT_EQ(*store.get_password(account()), at_limit);

  // One more "x" makes 1281 units, or 2562 bytes, which is refused, and the old entry stays
  // readable.
  const auto refused = store.set_password(account(), at_limit + "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "keychain error: the password is 2562 bytes as UTF-16, more than the limit of 2560 bytes");
  EXPECT_EQ(*store.get_password(account()), at_limit);
}

TEST_F(SystemCredentialStoreTest, RefusesTextThatIsNotUtf8OrHoldsAZeroByte) {
  // The lone byte 0xE9 is not valid UTF-8, so the password is refused and nothing is stored.
  const auto bad_password = store.set_password(account(), "caf\xE9");
  ASSERT_FALSE(bad_password);
  EXPECT_TRUE(bad_password.error().starts_with("keychain error: ")) << bad_password.error();
  EXPECT_EQ(*store.get_password(account()), std::nullopt);

  // A bad account is refused by both set and get, each with the keychain error prefix.
  for (const std::string& bad_account : {std::string("caf\xE9"), std::string("ana\0bo", 6)}) {
    const auto set = store.set_password(bad_account, "pw");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().starts_with("keychain error: ")) << set.error();
    const auto got = store.get_password(bad_account);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("keychain error: ")) << got.error();
  }
  // The zero byte must not have let "ana" be written.
  EXPECT_EQ(*store.get_password("ana"), std::nullopt);
}

TEST_F(SystemCredentialStoreTest, RefusesAUserNameLongerThanTheLimit) {
  // 514 characters are refused and 513 are accepted, so the limit of 513 is inclusive.
  const std::string long_account(514, 'a');
  const auto set = store.set_password(long_account, "pw");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "keychain error: the user name is longer than 513 characters");
  ASSERT_TRUE(store.set_password(std::string(513, 'b'), "pw"));
}

}  // namespace
}  // namespace vm
