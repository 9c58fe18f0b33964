// The running MD5 and SHA-256 digests of a file, their lower-case hexadecimal texts, and the
// comparison with the checksum the service gave.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vm {

// One digest fed as the bytes come; `hex` finishes it.
class Digest {
 public:
  explicit Digest(const EVP_MD* md);
  void update(std::string_view bytes);
  std::string hex();

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

// Both digests of one file.
struct FileDigests {
  Digest md5{EVP_md5()};
  Digest sha256{EVP_sha256()};
};

// Lower-case hexadecimal text, two digits per byte.
std::string hex_digest(std::span<const unsigned char> digest);

enum class ChecksumMatch { match, mismatch, nothing_expected };

// A blank expected value counts as none; letters compare without regard to case.
ChecksumMatch compare_checksum(const std::optional<std::string>& expected, std::string_view computed);

}  // namespace vm
