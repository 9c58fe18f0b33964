// The MD5 and SHA-256 digests of a file as it streams, each hashed on a thread of its own so the
// two together cost no more than the slower one, and the checksum comparison.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace vm {

struct FileDigests {
  std::string md5;     // 32 lower-case hexadecimal digits
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Feeds the same bytes to MD5 and SHA-256 at once. The producer fills blocks of a small ring
// and hands each over whole; memory stays at the ring's size whatever the file's.
class DigestPair {
 public:
  static constexpr std::size_t block_size = 256 * 1024;

  DigestPair();
  ~DigestPair();
  DigestPair(const DigestPair&) = delete;
  DigestPair& operator=(const DigestPair&) = delete;

  // The free room of the block being filled; waits for a block while every one is being hashed.
  std::span<char> space();
  // Counts `n` bytes written into `space()` as part of the block.
  void commit(std::size_t n);
  // The bytes of the block being filled.
  std::string_view pending() const;
  bool block_full() const { return pending().size() == block_size; }
  // Hands the block being filled to both digests; nothing happens for an empty block.
  void submit();

  // Hashes what was submitted and answers both digests; the pair is spent afterwards.
  FileDigests finish();

 private:
  static constexpr std::size_t ring_size = 8;
  struct Hasher;

  void hash_blocks(Hasher& hasher);
  void stop();

  std::array<std::unique_ptr<char[]>, ring_size> blocks_;
  std::array<std::size_t, ring_size> sizes_{};
  std::unique_ptr<Hasher> md5_;
  std::unique_ptr<Hasher> sha256_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t submitted_ = 0;  // blocks handed over so far
  bool closing_ = false;
  bool filling_ = false;  // the block `submitted_` names has been waited for
};

// Lower-case hexadecimal text, two digits per byte.
std::string hex_digest(std::span<const unsigned char> digest);

enum class ChecksumMatch { match, mismatch, nothing_expected };

// A blank expected value counts as none; letters compare without regard to case.
ChecksumMatch compare_checksum(const std::optional<std::string>& expected, std::string_view computed);

}  // namespace vm
