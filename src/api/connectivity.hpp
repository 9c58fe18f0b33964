// Whether the maker's web site answers at all: one GET of the site root with a short time-out.
#pragma once

#include <chrono>

#include "api/api_state.hpp"
#include "base/result.hpp"

namespace vm {

inline constexpr std::chrono::milliseconds online_check_timeout{5000};

// True for any response, whatever its status; false when none arrives within 5 s.
Result<bool> api_is_online(const ApiState& api);

// The same with the time-out given.
Result<bool> check_online(const ApiState& api, std::chrono::milliseconds timeout);

}  // namespace vm
