// Times one file transfer with both digests against the peer sequence `curl -o` then `md5sum`
// then `sha256sum` on the same file from the same loopback server, fresh and resumed.
//
// Usage: bench_transfer [--size-mib N] [--work DIR]   (or VM_BENCH_MIB; default 2048)

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/file_names.hpp"
#include "pipeline/transfer.hpp"
#include "support/bench_harness.hpp"

namespace {

using namespace vm;
using namespace vm::bench;

// Copies the first length bytes in 1 MiB pieces, so 1536 MiB takes 1536 reads and writes; from
// must hold at least length bytes.
void copy_prefix(const fs::path& from, const fs::path& to, std::uint64_t length) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(MiB);
  while (length > 0) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(MiB, length));
    in.read(buffer.data(), n);
    out.write(buffer.data(), n);
    length -= static_cast<std::uint64_t>(n);
  }
}

// Lets the kernel write back what earlier steps left in the page cache, so no timed step pays
// for the writes of the one before.
void settle_disk() { ::sync(); }

// seconds spans curl and both digests, curl_seconds the fetch alone.
struct PeerRun {
  double seconds = 0;
  double curl_seconds = 0;
  std::string md5, sha256;
};

// curl (resuming when `resume` is set), then md5sum, then sha256sum of what it wrote.
PeerRun run_peer(const std::string& url, const fs::path& out, bool resume) {
  settle_disk();
  const auto start = Clock::now();
  // With resume, -C - makes curl continue from the size of the file already at out.
  run_command(fmt::format("curl -sS {} -o {} '{}'", resume ? "-C -" : "", quoted(out), url));
  PeerRun peer;
  peer.curl_seconds = seconds_since(start);
  peer.md5 = run_command("md5sum " + quoted(out));
  peer.sha256 = run_command("sha256sum " + quoted(out));
  peer.seconds = seconds_since(start);
  return peer;
}

struct OurRun {
  double seconds = 0;
  bool verified = false;
  std::string message;
};

// The transfer expects only the size and the SHA-256, with no MD5 and no file name.
// download_with_retries is timed with one callback that always answers false and one that ignores
// its two arguments.
OurRun run_transfer(const DownloadState& state, const std::string& url, const fs::path& folder,
                    const std::string& sha256, std::uint64_t size) {
  const FileTransfer transfer{.expected_size = size,
                              .file_id = "bench",
                              .url = url,
                              .destination = folder,
                              .file_name = std::nullopt,
                              .expected_md5 = std::nullopt,
                              .expected_sha256 = sha256};
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  settle_disk();
  const auto start = Clock::now();
  const auto outcome = download_with_retries(
      state, transfer, [] { return false; }, flag, [](auto, auto) {});
  // On success verified takes the result's own flag and message stays empty; on failure verified
  // stays false and the error's message is kept.
  OurRun ours{seconds_since(start), false, {}};
  if (outcome.result) {
    ours.verified = outcome.result.value().verified;
  } else {
    ours.message = outcome.result.error().message;
  }
  return ours;
}

// One core's MD5 over the file, read as the resume reads it: the limit of any one-pass transfer.
double md5_seconds(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(256 * 1024);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
  // The clock starts once the stream and the context are ready, so only reading and hashing are
  // timed.
  const auto start = Clock::now();
  // The gcount test lets the last, shorter read be hashed as well: read reports failure on it but
  // still delivers gcount bytes.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    EVP_DigestUpdate(md5.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md5.get(), digest, &length);
  return seconds_since(start);
}

// Times hash_partial_file taking both digests of the partial after the disk settles; the hex forms
// are taken inside the timed span. An error is printed, but the time is still answered.
double hash_partial_seconds(const fs::path& path) {
  settle_disk();
  FileDigests digests;
  const auto start = Clock::now();
  if (auto error = hash_partial_file(path, digests)) std::fprintf(stderr, "%s\n", error->message.c_str());
  (void)digests.md5.hex();
  (void)digests.sha256.hex();
  return seconds_since(start);
}

// Decimal gigabytes per second: 2048 MiB, which is 2147483648 bytes, in 1.0 s gives 2.15.
double gbps(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e9; }

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv, "transfer", 2048, 4);
  if (!options) return 2;
  const std::uint64_t size_mib = options->size_mib;
  const fs::path& work = options->work;
  const std::uint64_t size = size_mib * MiB;
  const fs::path served = work / "served";
  const fs::path peer_dir = work / "peer";
  const fs::path our_dir = work / "ours";
  fs::remove_all(work);
  fs::create_directories(served);
  fs::create_directories(peer_dir);
  fs::create_directories(our_dir);
  const std::string name = "Bench.part1.rar";
  make_random_file(served / name, size);

  const FileServer server(served);
  if (!server.started()) return 1;
  const std::string url = server.url(name);
  // The retry waits are the compiled-in 15 s and 60 s, so any retried attempt adds that wait to
  // the timed transfer.
  const DownloadState state{
      .http_client = std::make_shared<HttpClient>(
          HttpClientOptions{.read_timeout = std::chrono::seconds(60), .extra_ca_file = {}}),
      .registry = std::make_shared<DownloadState::Registry>("download registry poisoned"),
      .retry_waits = config::retry_waits};
  fmt::print("transfer of {} MiB from a loopback server, both digests checked\n", size_mib);
  fmt::print("peak RSS before: {} MiB\n", peak_rss_mib());

  // Fresh download.
  const PeerRun peer = run_peer(url, peer_dir / name, false);
  fs::remove(peer_dir / name);
  const OurRun ours = run_transfer(state, url, our_dir, peer.sha256, size);
  if (!ours.verified) {
    std::fprintf(stderr, "the transfer failed: %s\n", ours.message.c_str());
    return 1;
  }
  fs::remove(our_dir / name);
  fmt::print(
      "fresh: peer curl+md5sum+sha256sum {:.2f} s (curl {:.2f} s) | transfer {:.2f} s ({:.2f} GB/s) | "
      "ratio {:.2f}x\n",
      peer.seconds, peer.curl_seconds, ours.seconds, gbps(size, ours.seconds), ours.seconds / peer.seconds);
  fmt::print("peak RSS after the fresh transfer: {} MiB\n", peak_rss_mib());

  // Resume from a partial file of three quarters of the size.
  const std::uint64_t partial_size = size / 4 * 3;
  copy_prefix(served / name, peer_dir / name, partial_size);
  const PeerRun peer_resume = run_peer(url, peer_dir / name, true);
  fs::remove(peer_dir / name);
  // Our partial goes to partial_path(our_dir, name), not to the finished name. It is then read in
  // turn by the re-read, the MD5 limit and the resumed transfer.
  copy_prefix(served / name, partial_path(our_dir, name), partial_size);
  const double reread = hash_partial_seconds(partial_path(our_dir, name));
  // Unlike the re-read, md5_seconds does not settle the disk first, and it reads the same file
  // straight after it.
  const double md5_limit = md5_seconds(partial_path(our_dir, name));
  // Uses the same expected digest and size as the fresh run, so verification checks the resumed
  // file against the whole served file.
  const OurRun resumed = run_transfer(state, url, our_dir, peer.sha256, size);
  fs::remove(our_dir / name);
  if (!resumed.verified) {
    std::fprintf(stderr, "the resumed transfer failed: %s\n", resumed.message.c_str());
    return 1;
  }
  fmt::print(
      "resume from {} MiB: peer curl -C - +md5sum+sha256sum {:.2f} s (curl {:.2f} s) | transfer {:.2f} s | "
      "ratio {:.2f}x\n",
      partial_size / MiB, peer_resume.seconds, peer_resume.curl_seconds, resumed.seconds,
      resumed.seconds / peer_resume.seconds);
  // The ratio is MD5 time over re-read time: 2.0 s against 2.5 s gives 0.80, so taking both
  // digests runs at four fifths of one core's MD5 speed.
  fmt::print(
      "re-read of the partial with both digests {:.2f} GB/s | one-core MD5 {:.2f} GB/s | ratio {:.2f}x\n",
      gbps(partial_size, reread), gbps(partial_size, md5_limit), md5_limit / reread);
  fmt::print("peak RSS at the end: {} MiB\n", peak_rss_mib());
  fs::remove_all(work);
  return 0;
}
