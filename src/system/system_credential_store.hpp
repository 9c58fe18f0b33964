// The saved-password store over the desktop's Secret Service (GNOME Keyring, KWallet): one item
// per account, found by the target name "{account}.{service}".
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "system/credential_store.hpp"

namespace vm {

// The product name under which the entries are kept.
inline constexpr const char* credential_service_name = "Valdrin Manager";

class SystemCredentialStore : public CredentialStore {
 public:
  explicit SystemCredentialStore(std::string service = credential_service_name)
      : service_(std::move(service)) {}

  Result<std::optional<std::string>> get_password(const std::string& account) override;
  Result<void> set_password(const std::string& account, const std::string& password) override;

 private:
  std::string service_;
};

}  // namespace vm
