// The two commands of the saved-password store; they reach the store only through its interface.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "system/credential_store.hpp"

namespace vm {

// The saved password of `account`; null when none was saved.
Result<std::optional<std::string>> get_saved_password(const SharedCredentialStore& credentials,
                                                      std::string account);

Result<void> set_saved_password(const SharedCredentialStore& credentials, std::string account,
                                std::string password);

}  // namespace vm
