// Bytes handed over in blocks of every awkward size reach every consumer whole and in order, so
// both digests match a one-pass digest, whether or not the consumers' threads could start; the
// checksum comparison and the retry line's waits.
#include "pipeline/digests.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "pipeline/block_ring.hpp"
#include "pipeline/transfer.hpp"

namespace vm {
namespace {

std::string one_pass(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  return hex_digest({out, length});
}

// Hands `bytes` over in pieces of `piece` bytes, submitting whenever a block is full, to both
// digests and to a copy that shows the order the blocks arrive in.
struct Streamed {
  std::string md5, sha256, copy;
};
// `threads` of the three consumers get a thread; the system refuses the rest.
Streamed stream(std::string_view bytes, std::size_t piece, std::size_t threads = 3) {
  FileDigests digests;
  std::string copy;
  std::size_t started = 0;
  const ThreadStarter start = [&](std::function<void()> body) {
    if (started == threads) throw std::system_error(EAGAIN, std::generic_category());
    ++started;
    return std::thread(std::move(body));
  };
  {
    BlockRing ring(
        {[&](std::string_view b) { digests.md5.update(b); },
         [&](std::string_view b) { digests.sha256.update(b); }, [&](std::string_view b) { copy.append(b); }},
        start);
    while (!bytes.empty()) {
      const auto space = ring.space();
      const std::size_t n = std::min({space.size(), bytes.size(), piece});
      std::memcpy(space.data(), bytes.data(), n);
      ring.commit(n);
      bytes.remove_prefix(n);
      if (ring.block_full()) ring.submit();
    }
    ring.submit();
    ring.drain();
  }
  return {digests.md5.hex(), digests.sha256.hex(), std::move(copy)};
}

TEST(BlockRing, EveryConsumerSeesEveryByteInOrderForEverySplit) {
  std::mt19937 random(7);
  constexpr std::size_t block = BlockRing::block_size;
  // Longer than the ring, so the producer has to wait for the consumers.
  std::string bytes(40 * block + 7, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, bytes.size()}) {
    for (const std::size_t piece : {std::size_t{16384}, std::size_t{1000}, block}) {
      // Consumers whose thread could not start take their blocks on the producer's thread.
      for (const std::size_t threads : {3, 1, 0}) {
        SCOPED_TRACE(testing::Message()
                     << length << " bytes in pieces of " << piece << ", " << threads << " threads");
        const std::string_view data(bytes.data(), length);
        const Streamed streamed = stream(data, piece, threads);
        EXPECT_EQ(streamed.md5, one_pass(EVP_md5(), data));
        EXPECT_EQ(streamed.sha256, one_pass(EVP_sha256(), data));
        EXPECT_TRUE(streamed.copy == data);
      }
    }
  }
  EXPECT_EQ(stream("", 1).md5, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CompareChecksum, BlankIsNothingAndCaseDoesNotCount) {
  const std::string computed = "0a1b2c";
  struct Case {
    std::optional<std::string> expected;
    ChecksumMatch match;
  };
  const Case cases[] = {
      {std::nullopt, ChecksumMatch::nothing_expected},
      {"", ChecksumMatch::nothing_expected},
      {" \t\n", ChecksumMatch::nothing_expected},
      {"0a1b2c", ChecksumMatch::match},
      {"0A1B2C", ChecksumMatch::match},
      {"  0a1B2c\n", ChecksumMatch::match},
      {"0a1b2d", ChecksumMatch::mismatch},
      {"0a1b2", ChecksumMatch::mismatch},
      {"0a1b2c0", ChecksumMatch::mismatch},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_checksum(c.expected, computed), c.match) << c.expected.value_or("-");
}

TEST(RetryLine, WritesWaitsAsTheirLargestWholeUnit) {
  using std::chrono::milliseconds;
  EXPECT_EQ(format_wait(milliseconds(0)), "0ns");
  EXPECT_EQ(format_wait(milliseconds(200)), "200ms");
  EXPECT_EQ(format_wait(milliseconds(15000)), "15s");
  EXPECT_EQ(format_wait(milliseconds(60000)), "60s");
  EXPECT_EQ(format_wait(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_wait(milliseconds(2005)), "2.005s");

  FileTransfer transfer;
  transfer.file_id = "4711";
  EXPECT_EQ(
      format_retry_message(transfer, 1, {"checksum mismatch for 4711", DownloadErrorKind::ChecksumMismatch},
                           milliseconds(0), 1),
      "download retry: file 4711 attempt 1 failed (ChecksumMismatch): checksum mismatch for 4711; "
      "waiting 0ns before retry 1/2");
  EXPECT_EQ(format_retry_message(transfer, 2, {"download error: x", DownloadErrorKind::Interrupted},
                                 milliseconds(60000), 2),
            "download retry: file 4711 attempt 2 failed (Interrupted): download error: x; waiting 60s before "
            "retry 2/2");
}

}  // namespace
}  // namespace vm
