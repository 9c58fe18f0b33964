// Fuzzes the readers of minisign's public-key and signature files as the settings and the
// manifest carry them, base64 text of the file. The input is the key file, the signature file and
// the signed data, each after the previous one's line of "----".

#include <sodium.h>

#include <charconv>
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
  // The id as minisign prints it: upper-case hexadecimal without leading zeros that reads back
  // as the eight key id bytes, little-endian.
  const std::string id = vm::minisign_key_id_text(key->key_id);
  std::uint64_t number = 0;
  for (auto byte = key->key_id.rbegin(); byte != key->key_id.rend(); ++byte) number = number << 8 | *byte;
  std::uint64_t read_back = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), read_back, 16);
  FUZZ_CHECK(!id.empty() && id.size() <= 16 && (id == "0" || id.front() != '0'));
  FUZZ_CHECK(error == std::errc() && end == id.data() + id.size() && read_back == number);
  FUZZ_CHECK(id.find_first_not_of("0123456789ABCDEF") == std::string::npos);
  (void)vm::verify_minisign_signature(*key, parts[1], parts[2]);
  (void)vm::verify_minisign_signature(*key, base64(parts[1]), parts[2]);
  return 0;
}
