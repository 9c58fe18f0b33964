// Login and one-time-code requests; the password and the secret only ever travel in the query.

#include "api/account_commands.hpp"

#include "api/api_request.hpp"
#include "api/api_url.hpp"
#include "http/text_decoding.hpp"

namespace vm {
namespace {

// Both login commands share this so the JSON and text forms send the same request, with the
// username and password in the query as u and p.
Result<std::string> login_url(const ApiState& api, std::string username, std::string password) {
  return api_url(api.base_url, "login.php", {{"u", std::move(username)}, {"p", std::move(password)}});
}

}  // namespace

Result<nlohmann::json> api_login(const ApiState& api, std::string username, std::string password) {
  const auto url = login_url(api, std::move(username), std::move(password));
  if (!url) return Error{url.error()};
  return api_get_json(api, *url);
}

Result<std::string> api_login_raw(const ApiState& api, std::string username, std::string password) {
  const auto url = login_url(api, std::move(username), std::move(password));
  if (!url) return Error{url.error()};
  // This goes through the same send path as the JSON commands, so a transport failure or a refused
  // status fails here before any body is decoded.
  auto response = api_send(api, *url, api_reply_limit);
  if (!response) return std::move(response).take_error();
  // The body is decoded by the charset its Content-Type names instead of being parsed as JSON.
  return decode_body(response->body, response->head.header("Content-Type"));
}

Result<nlohmann::json> api_resend_otp(const ApiState& api, ApiAuth auth, std::string authy_id) {
  const auto url = api_url(api.base_url, "resendotp.php", {{"ai", std::move(authy_id)}});
  if (!url) return Error{url.error()};
  // The auth pairs are added to the finished URL after the endpoint's own pairs. A URL that
  // api_url could not build fails before any request is sent.
  return api_get_json(api, add_auth_pairs(*url, auth));
}

Result<nlohmann::json> api_verify_otp(const ApiState& api, ApiAuth auth, std::string otp,
                                      std::string authy_id) {
  const auto url =
      api_url(api.base_url, "verifyauthycode.php", {{"otp", std::move(otp)}, {"ai", std::move(authy_id)}});
  if (!url) return Error{url.error()};
  return api_get_json(api, add_auth_pairs(*url, auth));
}

}  // namespace vm
