// Two hashing threads behind a ring of blocks: the producer (the network or a file read) only
// copies, and MD5 (the slower digest) sets the pace on its own core.

#include "pipeline/digests.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace vm {

struct DigestPair::Hasher {
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context;
  std::uint64_t done = 0;  // blocks hashed; guarded by the pair's mutex
  std::thread thread;

  explicit Hasher(const EVP_MD* md) : context(EVP_MD_CTX_new()) {
    // Without a digest nothing downloaded could be checked; there is no sensible way on.
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
      std::fprintf(stderr, "cannot start the %s digest\n", EVP_MD_get0_name(md));
      std::abort();
    }
  }
};

DigestPair::DigestPair()
    : md5_(std::make_unique<Hasher>(EVP_md5())), sha256_(std::make_unique<Hasher>(EVP_sha256())) {
  for (auto& block : blocks_) block = std::make_unique<char[]>(block_size);
  md5_->thread = std::thread([this] { hash_blocks(*md5_); });
  sha256_->thread = std::thread([this] { hash_blocks(*sha256_); });
}

DigestPair::~DigestPair() { stop(); }

void DigestPair::stop() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (md5_->thread.joinable()) md5_->thread.join();
  if (sha256_->thread.joinable()) sha256_->thread.join();
}

void DigestPair::hash_blocks(Hasher& hasher) {
  for (;;) {
    std::size_t index = 0;
    std::size_t size = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return hasher.done < submitted_ || closing_; });
      if (hasher.done == submitted_) return;
      index = hasher.done % ring_size;
      size = sizes_[index];
    }
    // The producer leaves a block alone until both hashers have counted it done.
    EVP_DigestUpdate(hasher.context.get(), blocks_[index].get(), size);
    {
      std::lock_guard lock(mutex_);
      ++hasher.done;
    }
    changed_.notify_all();
  }
}

std::span<char> DigestPair::space() {
  const std::size_t index = submitted_ % ring_size;
  if (!filling_) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return submitted_ - std::min(md5_->done, sha256_->done) < ring_size; });
    filling_ = true;
    sizes_[index] = 0;
  }
  return {blocks_[index].get() + sizes_[index], block_size - sizes_[index]};
}

void DigestPair::commit(std::size_t n) { sizes_[submitted_ % ring_size] += n; }

std::string_view DigestPair::pending() const {
  if (!filling_) return {};
  const std::size_t index = submitted_ % ring_size;
  return {blocks_[index].get(), sizes_[index]};
}

void DigestPair::submit() {
  if (pending().empty()) return;
  {
    std::lock_guard lock(mutex_);
    ++submitted_;
    filling_ = false;
  }
  changed_.notify_all();
}

FileDigests DigestPair::finish() {
  submit();
  stop();
  const auto final_hex = [](Hasher& hasher) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(hasher.context.get(), digest.data(), &length);
    return hex_digest({digest.data(), length});
  };
  return {final_hex(*md5_), final_hex(*sha256_)};
}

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

ChecksumMatch compare_checksum(const std::optional<std::string>& expected, std::string_view computed) {
  if (!expected) return ChecksumMatch::nothing_expected;
  const std::string_view trimmed = trim_unicode_space(*expected);
  if (trimmed.empty()) return ChecksumMatch::nothing_expected;
  return equals_ignoring_case(trimmed, computed) ? ChecksumMatch::match : ChecksumMatch::mismatch;
}

}  // namespace vm
