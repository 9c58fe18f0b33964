// The page's update commands: whether another version is announced, fetching and installing it
// with progress events, and restarting into the new program.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "host/settings.hpp"
#include "host/shell.hpp"

namespace vm {

// An UpdateStatus in the state "upToDate" or "available".
Result<nlohmann::ordered_json> check_for_update(const Settings& settings);

// An UpdateStatus in the state "upToDate" or "readyToRestart"; emits "update://progress" for every
// piece of the file received.
Result<nlohmann::ordered_json> download_update(const Settings& settings, Shell& shell);

// Hands over to the shell's restart, which ends this process; answers only if that failed.
Result<void> restart_app(Shell& shell);

}  // namespace vm
