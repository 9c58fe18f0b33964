// The saved-password store over the desktop's Secret Service (GNOME Keyring, KWallet): one item
// per account, found by the target name "{account}.{service}".
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/deployment.hpp"
#include "system/credential_store.hpp"

namespace vm {

class SystemCredentialStore : public CredentialStore {
 public:
  // `service` is the product name under which the entries are kept.
  explicit SystemCredentialStore(std::string service = std::string(config::product_name))
      : service_(std::move(service)) {}

  Result<std::optional<std::string>> get_password(const std::string& account) override;
  Result<void> set_password(const std::string& account, const std::string& password) override;

 private:
  std::string service_;
};

}  // namespace vm
