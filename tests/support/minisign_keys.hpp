// Real minisign key pairs and signatures made at test time with the minisign program, in the
// base64 forms the program's settings and the release manifest carry.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace vm::testing {

inline std::string to_base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

// One unencrypted key pair in a folder of its own.
class MinisignKey {
 public:
  MinisignKey() {
    const std::string command = "minisign -G -W -p '" + public_file().string() + "' -s '" +
                                secret_file().string() + "' >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
  }

  bool made() const { return made_; }
  std::filesystem::path public_file() const { return dir_ / "key.pub"; }
  std::filesystem::path secret_file() const { return dir_ / "key.sec"; }

  // What VLDX_UPDATE_PUBKEY holds: the base64 text of the whole public-key file.
  std::string public_key_setting() const { return to_base64(read_file(public_file())); }

  // The key id as minisign itself writes it in the public key's comment line.
  std::string key_id() const {
    const std::string text = read_file(public_file());
    const std::string marker = "minisign public key ";
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return text.substr(start, text.find('\n', start) - start);
  }

  // Signs `file` and answers the base64 text of the signature file, as a manifest carries it;
  // `legacy` makes minisign sign the file itself ("Ed") instead of its BLAKE2b digest ("ED").
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "test release") const {
    const auto signature = dir_ / "last.minisig";
    const std::string command = std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" +
                                secret_file().string() + "' -m '" + file.string() + "' -x '" +
                                signature.string() + "' -t '" + trusted_comment + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "minisign could not sign " << file;
      return {};
    }
    return to_base64(read_file(signature));
  }

 private:
  TempDir dir_;
  bool made_ = false;
};

}  // namespace vm::testing
