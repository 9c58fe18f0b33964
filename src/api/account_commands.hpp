// The sign-in commands: login (as JSON or as decoded text) and the one-time-code step.
// Replies go to the page as the service sent them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/api_auth.hpp"
#include "api/api_state.hpp"
#include "base/result.hpp"

namespace vm {

Result<nlohmann::json> api_login(const ApiState& api, std::string username, std::string password);

// The same request as `api_login`; the body decoded by its Content-Type's charset.
Result<std::string> api_login_raw(const ApiState& api, std::string username, std::string password);

Result<nlohmann::json> api_resend_otp(const ApiState& api, ApiAuth auth, std::string authy_id);

Result<nlohmann::json> api_verify_otp(const ApiState& api, ApiAuth auth, std::string otp,
                                      std::string authy_id);

}  // namespace vm
