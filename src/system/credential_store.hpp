// The saved-password store: an interface, so the commands can be tested with an in-memory store,
// and the shared handle start-up registers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vm {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The saved password of `account`, or nothing when there is no entry.
  virtual Result<std::optional<std::string>> get_password(const std::string& account) = 0;
  // Creates the entry of `account` or replaces its password.
  virtual Result<void> set_password(const std::string& account, const std::string& password) = 0;
};

struct SharedCredentialStore {
  std::shared_ptr<CredentialStore> store;
};

}  // namespace vm
