// Reading `auth` with the JSON reader's wording: type errors in key order, then missing keys in
// field order.

#include "api/api_auth.hpp"

#include "json/args.hpp"

namespace vm {

Result<ApiAuth> read_api_auth(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type: {}, expected struct ApiAuth", describe_json(value));
  if (const auto repeated = repeated_key(value); repeated && (*repeated == "secret" || *repeated == "userId"))
    return fail("duplicate field `{}`", *repeated);

  ApiAuth auth;
  // The object's keys are in byte order, which is also the field order here.
  const auto secret = value.find("secret");
  if (secret != value.end()) {
    auto text = read_text(*secret);
    if (!text) return std::move(text).take_error();
    auth.secret = std::move(*text);
  }
  const auto user_id = value.find("userId");
  if (user_id != value.end()) {
    auto number = read_integer(*user_id);
    if (!number) return std::move(number).take_error();
    auth.user_id = *number;
  }
  if (secret == value.end()) return fail("missing field `secret`");
  if (user_id == value.end()) return fail("missing field `userId`");
  return auth;
}

}  // namespace vm
