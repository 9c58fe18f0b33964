// The sign-in credentials the page passes with every session command, and their reader.
// The secret lives only in the request that carries it; nothing here stores or prints it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"

namespace vm {

struct ApiAuth {
  std::string secret;
  int64_t user_id = 0;
};

// Reads the `auth` argument: an object with `secret` (a string) and `userId` (an integer in the
// signed 64-bit range); other keys are ignored.
Result<ApiAuth> read_api_auth(const nlohmann::json& value);

}  // namespace vm
