// Checking minisign signatures with libsodium: the public key and the signature each arrive as
// the base64 text of the file minisign writes, the way the deployment and the manifest carry them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vm {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Reads the base64 text of a public-key file (an untrusted comment line, then the key line).
Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file);

// The key id as minisign prints it: upper-case hexadecimal, without leading zeros.
std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id);

// Verifies `data` against the base64 text of a signature file: the key id, the Ed25519 signature
// over the data ("Ed") or over its BLAKE2b-512 digest ("ED", minisign's default), and the global
// signature over that signature and the trusted comment. Answers the trusted comment, which only
// counts once all of this has held.
Result<std::string> verify_minisign_signature(const MinisignPublicKey& key,
                                              std::string_view base64_signature_file, std::string_view data);

}  // namespace vm
