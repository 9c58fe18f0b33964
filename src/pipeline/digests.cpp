// OpenSSL's EVP digests and the checksum comparison.

#include "pipeline/digests.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace vm {

// Both a failed context allocation and a failed init end the process, so update and hex never see
// an unusable context.
Digest::Digest(const EVP_MD* md) : context_(EVP_MD_CTX_new()) {
  // Without a digest nothing downloaded could be checked; there is no sensible way on.
  if (!context_ || EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) {
    std::fprintf(stderr, "cannot start the %s digest\n", EVP_MD_get0_name(md));
    std::abort();
  }
}

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

std::string Digest::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Finishing the context ends this digest: hex() gives the sum of everything updated so far and
  // is meant once per Digest.
  EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
  return hex_digest({digest.data(), length});
}

// Lowercase, two digits per byte, high half first: the byte 0xa7 becomes "a7".
std::string hex_digest(std::span<const unsigned char> digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}

// An absent expected sum, or one of only Unicode spaces, means nothing to check; otherwise the
// trimmed text is compared ignoring case, so " ABC\n" matches "abc".
ChecksumMatch compare_checksum(const std::optional<std::string>& expected, std::string_view computed) {
  if (!expected) return ChecksumMatch::nothing_expected;
  const std::string_view trimmed = trim_unicode_space(*expected);
  if (trimmed.empty()) return ChecksumMatch::nothing_expected;
  return equals_ignoring_case(trimmed, computed) ? ChecksumMatch::match : ChecksumMatch::mismatch;
}

}  // namespace vm
