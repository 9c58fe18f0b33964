// The saved-password commands: thin calls into the registered store, whose texts they pass on.

#include "system/credential_commands.hpp"

namespace vm {

Result<std::optional<std::string>> get_saved_password(const SharedCredentialStore& credentials,
                                                      std::string account) {
  return credentials.store->get_password(account);
}

Result<void> set_saved_password(const SharedCredentialStore& credentials, std::string account,
                                std::string password) {
  return credentials.store->set_password(account, password);
}

}  // namespace vm
