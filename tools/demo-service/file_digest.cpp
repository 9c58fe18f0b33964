// Size and hexadecimal MD5 / SHA-256 digests of a file, the values the catalogue announces.
// One pass over the file feeds both digests.
#include "file_digest.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

namespace vm::demo {
namespace {

// The deleter frees each context on every return path, including the early failures.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Finalises the digest and writes two lowercase hex characters per byte, high nibble first; for
// example, byte 0x3a becomes "3a".
std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, out, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

Result<FileDigest> digest_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open {}", path.string());
  const MdCtx md5(EVP_MD_CTX_new());
  const MdCtx sha(EVP_MD_CTX_new());
  if (!md5 || !sha || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return fail("cannot start a digest of {}", path.string());
  }
  FileDigest digest;
  std::vector<char> buffer(1 << 16);
  // The last short read sets the stream's fail state, but gcount still reports its bytes, so they
  // are hashed before the loop ends. An empty file stops at once with size 0.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    EVP_DigestUpdate(md5.get(), buffer.data(), got);
    EVP_DigestUpdate(sha.get(), buffer.data(), got);
    digest.size += got;
  }
  // Only bad() means a read error; reaching the end of the file sets just eof and fail.
  if (in.bad()) return fail("cannot read {}", path.string());
  digest.md5 = finish_hex(md5.get());
  digest.sha256 = finish_hex(sha.get());
  return digest;
}

}  // namespace vm::demo
