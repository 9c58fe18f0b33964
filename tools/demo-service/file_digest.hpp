// Size and hexadecimal MD5 / SHA-256 digests of a file, the values the catalogue announces.
// Computed once at start with OpenSSL's EVP interface, reading the file in chunks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace vm::demo {

struct FileDigest {
  std::uint64_t size = 0;
  std::string md5;
  std::string sha256;
};

Result<FileDigest> digest_file(const std::filesystem::path& path);

}  // namespace vm::demo
