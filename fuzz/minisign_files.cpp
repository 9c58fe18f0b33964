// Fuzzes the readers of minisign's public-key and signature files as the settings and the
// manifest carry them, base64 text of the file. The input is the key file, the signature file and
// the signed data, each after the previous one's line of "----".

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "updater/minisign.hpp"

namespace {

std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view separator = "\n----\n";
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    const size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    parts[i] = input.substr(0, at);
    input.remove_prefix(at + separator.size());
  }
  parts[2] = input;

  // The texts as they arrive, and the files' bytes as base64, which reaches the line readers.
  (void)vm::read_minisign_public_key(parts[0]);
  const auto key = vm::read_minisign_public_key(base64(parts[0]));
  if (!key) return 0;
  FUZZ_CHECK(vm::minisign_key_id_text(key->key_id).size() == 16);
  (void)vm::verify_minisign_signature(*key, parts[1], parts[2]);
  (void)vm::verify_minisign_signature(*key, base64(parts[1]), parts[2]);
  return 0;
}
