// Secret Service items through libsecret. The entries keep the limits of the Windows Credential
// Manager (a secret of at most 2,560 bytes as UTF-16), so a password saved here would fit there.

#include "system/system_credential_store.hpp"

#include <libsecret/secret.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/utf8.hpp"

namespace vm {
namespace {

// Saves and finds one password per account in the desktop Secret Service through libsecret's
// blocking calls. Both methods first build the item's address with address_entry, which refuses
// account names that are not UTF-8, hold a zero byte, or make a target or user too long in UTF-16
// units; set_password also caps the password's own length. Items carry "target" and "user"
// attributes under one schema, but lookups match on the target alone. GError and SecretValue
// results are held in unique_ptr wrappers so every early return frees them.
constexpr size_t max_secret_utf16_units = 2560 / 2;
constexpr size_t max_target_utf16_units = 32767;
constexpr size_t max_user_utf16_units = 513;

const SecretSchema* password_schema() {
  static const SecretSchema schema = {"com.valdrinaudio.manager.Password",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  // A function-local static is built once, so the returned pointer stays valid for the whole run.
  return &schema;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// UTF-16 code units of valid UTF-8 text: one per code point, two for those beyond U+FFFF
// (4-byte sequences), found by counting lead bytes.
size_t utf16_units(std::string_view utf8) {
  size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<uint8_t>(c);
    // Continuation bytes (10xxxxxx) add nothing; a lead byte of 0xF0 or above starts a 4-byte
    // sequence, which needs a surrogate pair. Example: "é" (C3 A9) counts 1, U+1F600 (F0 9F 98 80)
    // counts 2.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

Error keychain_error(std::string_view description) { return fail("keychain error: {}", description); }

struct Entry {
  std::string target;
  // Refers to the `account` passed to address_entry, so an Entry must not outlive that string;
  // both methods keep it alive throughout.
  const std::string& user;
};

// The target and user of an account, refused where the Credential Manager would refuse them.
// Attributes travel as C strings, so a zero byte would silently address another entry.
Result<Entry> address_entry(const std::string& account, const std::string& service) {
  if (!is_valid_utf8(account) || account.find('\0') != std::string::npos)
    return keychain_error("the account name is not valid text");
  Entry entry{fmt::format("{}.{}", account, service), account};
  if (utf16_units(entry.target) > max_target_utf16_units)
    return keychain_error(
        fmt::format("the target name is longer than {} characters", max_target_utf16_units));
  if (utf16_units(entry.user) > max_user_utf16_units)
    return keychain_error(fmt::format("the user name is longer than {} characters", max_user_utf16_units));
  return entry;
}

std::string error_text(const GError* error, std::string_view fallback) {
  // Used when libsecret set no error or left its message null.
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

}  // namespace

Result<std::optional<std::string>> SystemCredentialStore::get_password(const std::string& account) {
  auto entry = address_entry(account, service_);
  if (!entry) return std::move(entry).take_error();

  GError* raw_error = nullptr;
  const ValuePtr value(secret_password_lookup_binary_sync(password_schema(), nullptr, &raw_error, "target",
                                                          entry->target.c_str(), nullptr));
  // Wrapped before the checks so it is freed on every path; an error is reported even if a value
  // came back.
  const ErrorPtr error(raw_error);
  if (error) return keychain_error(error_text(error.get(), "the Secret Service failed"));
  if (!value) return std::optional<std::string>();

  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Copied with its explicit length, so the bytes survive the value's release by ValuePtr.
  std::string password(bytes, length);
  if (!is_valid_utf8(password)) return keychain_error("the saved password is not valid UTF-8 text");
  return std::optional<std::string>(std::move(password));
}

Result<void> SystemCredentialStore::set_password(const std::string& account, const std::string& password) {
  auto entry = address_entry(account, service_);
  if (!entry) return std::move(entry).take_error();
  if (!is_valid_utf8(password)) return keychain_error("the password is not valid UTF-8 text");
  const size_t units = utf16_units(password);
  // Example: 1,280 units (2,560 bytes) passes and one more unit fails; each 4-byte character costs
  // two units.
  if (units > max_secret_utf16_units)
    return keychain_error(fmt::format("the password is {} bytes as UTF-16, more than the limit of {} bytes",
                                      units * 2, max_secret_utf16_units * 2));

  // The size is passed explicitly, so the stored secret is exactly the password's bytes.
  const ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  const std::string label = fmt::format("{} (saved password of Valdrin Manager)", entry->target);
  GError* raw_error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw_error, "target",
      entry->target.c_str(), "user", entry->user.c_str(), nullptr);
  const ErrorPtr error(raw_error);
  // Either signal means failure; error_text falls back to the fixed text when no message was
  // given.
  if (!stored || error)
    return keychain_error(error_text(error.get(), "the Secret Service did not store the item"));
  return {};
}

}  // namespace vm
