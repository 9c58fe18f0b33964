// The minisign file formats taken apart line by line and checked with libsodium's Ed25519 and
// BLAKE2b. Nothing here trusts a length before it has been checked.

#include "updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace vm {
namespace {

// Both prefixes are matched at the very start of a decoded line; what follows the trusted prefix
// is the comment that the global signature covers and that is returned.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// A decoded key or signature line starts with the two-byte algorithm, then the eight-byte key id,
// then the 32-byte key or the crypto_sign_BYTES (64) signature: 42 bytes for a key line, 74 for a
// signature line.
constexpr size_t key_id_size = 8;
constexpr size_t algorithm_size = 2;

// sodium_init answers 0 on first success, 1 when already initialised and -1 on failure, hence the
// >= 0 test.
struct SodiumReady {
  bool ok = sodium_init() >= 0;
};

bool sodium_ready() {
  // A function-local static is constructed once, on first use, even with concurrent callers, so
  // sodium_init runs once per process.
  static const SodiumReady ready;
  return ready.ok;
}

// `ignore` names characters skipped between the base64 characters (line breaks of a wrapped text).
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, const char* ignore = nullptr) {
  // Four base64 characters give at most three bytes, so 56 characters need at most 42; the three
  // spare bytes cover a final partial group, and skipped characters only enlarge the estimate.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // A non-zero result means an invalid text or a buffer too small; `end` short of the text's end
  // means decoding stopped early, for example at a '!', and that is refused too.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The lines of a decoded file, each without its line break ("\n" or "\r\n"); a final line break
// does not start another line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty lines in the middle are kept: "a\n\nb" gives "a", "", "b", while "a\r\nb\n" gives just
  // "a" and "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode_file(std::string_view base64_file) {
  // The whole file arrives as one base64 text, which may be wrapped or indented.
  auto bytes = decode_base64(base64_file, " \t\r\n");
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id) {
  // minisign shows the id as a little-endian 64-bit number in hexadecimal, without leading zeros.
  std::uint64_t number = 0;
  // Reading from the last byte to the first makes the first byte the least significant: bytes 34
  // 12 00 00 00 00 00 00 give 0x1234 and the text "1234".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) number = number << 8 | *it;
  return fmt::format("{:X}", number);
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file) {
  const auto refuse = [](std::string_view why) {
    return fail("the update public key is not valid: {}", why);
  };
  const auto file = decode_file(base64_file);
  if (!file) return refuse("it is not base64 text");
  const auto lines = lines_of(*file);
  // Exactly two lines; a final line break does not make a third.
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return refuse("it is not a minisign public-key file (a comment line and a key line)");
  const auto key_line = decode_base64(lines[1]);
  MinisignPublicKey key;
  // The size check comes before any copy, so the copies below always stay within the 42 decoded
  // bytes.
  if (!key_line || key_line->size() != algorithm_size + key.key_id.size() + key.key.size() ||
      std::memcmp(key_line->data(), "Ed", algorithm_size) != 0) {
    return refuse("its key line is not a minisign Ed25519 key");
  }
  const auto* at = key_line->data() + algorithm_size;
  std::copy_n(at, key.key_id.size(), key.key_id.begin());
  std::copy_n(at + key.key_id.size(), key.key.size(), key.key.begin());
  return key;
}

Result<std::string> verify_minisign_signature(const MinisignPublicKey& key,
                                              std::string_view base64_signature_file, std::string_view data) {
  if (!sodium_ready()) return fail("the signature library cannot be initialised");
  const auto refuse = [](std::string_view why) { return fail("the update signature is not valid: {}", why); };
  const auto file = decode_file(base64_signature_file);
  if (!file) return refuse("it is not base64 text");
  const auto lines = lines_of(*file);
  // The four lines are the untrusted comment, the signature line, the trusted comment and the
  // global signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return refuse("it is not a minisign signature file");

  const auto signature_line = decode_base64(lines[1]);
  if (!signature_line || signature_line->size() != algorithm_size + key_id_size + crypto_sign_BYTES)
    return refuse("its signature line is malformed");
  const std::string_view algorithm(reinterpret_cast<const char*>(signature_line->data()), algorithm_size);
  // Case matters: "ED" marks a signature over the digest, "Ed" one over the raw data.
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return refuse("its algorithm is neither Ed nor ED");
  std::array<unsigned char, key_id_size> signer{};
  std::copy_n(signature_line->data() + algorithm_size, key_id_size, signer.begin());
  // Comparing key ids before any cryptography gives a message naming both keys instead of a bare
  // mismatch.
  if (signer != key.key_id) {
    return fail("the update is signed with the key {}, not with the key {} that the program trusts",
                minisign_key_id_text(signer), minisign_key_id_text(key.key_id));
  }
  const unsigned char* signature = signature_line->data() + algorithm_size + key_id_size;

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int checked = -1;
  if (prehashed) {
    // The digest is unkeyed BLAKE2b at its largest size, 64 bytes.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature, bytes, data.size(), key.key.data());
  }
  // The data is checked before the global signature, so a tampered file is reported as such even
  // when the comment is also wrong.
  if (checked != 0) return fail("the update file does not match its signature");

  const auto global_signature = decode_base64(lines[3]);
  if (!global_signature || global_signature->size() != crypto_sign_BYTES)
    return refuse("its global signature line is malformed");
  const std::string_view trusted_comment = lines[2].substr(trusted_prefix.size());
  // The global signature covers the 64 signature bytes followed by the trusted comment text
  // without its prefix; lines_of already removed any "\r".
  std::vector<unsigned char> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
  if (crypto_sign_verify_detached(global_signature->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the trusted comment of the update signature does not match its signature");
  }
  return std::string(trusted_comment);
}

}  // namespace vm
