// Start-up: the application-data folder, the database check and the six shared states.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "commands/context.hpp"
#include "host/settings.hpp"

namespace vm {

// $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier.
Result<std::filesystem::path> resolve_data_dir(const Settings& settings);

// Makes `dir` (and its parents) as the data folder is made: the owner's alone, mode 0700, and an
// existing one loses its group and other bits.
Result<void> create_private_folder(const std::filesystem::path& dir);

// Creates the folder, checks the database and builds the states in their registration order.
// `credentials` is the saved-password store to register.
Result<std::unique_ptr<States>> setup(const Settings& settings, std::shared_ptr<CredentialStore> credentials);

}  // namespace vm
