// Times one library of five RAR volumes from a loopback server to INSTALLED through
// `download_library`, against the peer sequence `curl`, `md5sum` and `sha256sum` of each volume
// then `unrar x` of the first, and counts the status events the run sent.
//
// Usage: bench_pipeline [--size-mib N] [--work DIR]   (or VM_BENCH_MIB; default 1024)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/queue.hpp"
#include "store/database.hpp"
#include "store/meta.hpp"
#include "store/statement.hpp"
#include "support/bench_harness.hpp"
#include "support/test_shell.hpp"

namespace {

using namespace vm;
using namespace vm::bench;

// Only sizes each volume handed to rar; the count printed and used afterwards is names.size(),
// read back from the served folder.
constexpr int volumes = 5;

// Counts the status events and notes when each stage began; keeps nothing else.
class CountingShell : public TestShell {
 public:
  // Ignores every event but the library status. For each status text only the time of its first
  // arrival is kept, so a stage announced again keeps its starting time. The status must be a
  // string, since get_ref throws on any other type.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != library_status_event) return;
    ++events;
    const std::string& stage = payload["status"].get_ref<const std::string&>();
    if (!began.contains(stage)) began[stage] = Clock::now();
  }
  // Atomic so the count stays whole if events arrive from more than one thread; main reads it with
  // load() once the run is over.
  std::atomic<std::uint64_t> events = 0;
  std::map<std::string, Clock::time_point> began;  // written by the one run only
};

// Orders the .rar names by length, then alphabetically, so x.part2.rar comes before x.part10.rar,
// where plain string order would put part10 first. The first name is treated as the first volume:
// unrar is given it, and only its files row gets first_file = 1.
std::vector<std::string> volume_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".rar") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv, "pipeline", 1024, 10);
  if (!options) return 2;
  const std::uint64_t size_mib = options->size_mib;
  const fs::path& work = options->work;
  const fs::path content = work / "content";
  const fs::path served = work / "served";
  const fs::path peer_dir = work / "peer";
  const fs::path our_dir = work / "ours";
  fs::remove_all(work);
  for (const auto& folder : {content / "Bench Library" / "Samples", served, peer_dir, our_dir})
    fs::create_directories(folder);

  // The library: four sample files, stored in five volumes.
  for (int i = 0; i < 4; ++i)
    make_random_file(content / "Bench Library" / "Samples" / fmt::format("sample_{}.wav", i),
                     size_mib * MiB / 4, i);
  // The content's size in KiB is divided by the volume count, rounded up, plus 64 KiB: 1024 MiB is
  // 1048576 KiB, and (1048576 + 4) / 5 = 209716, so each volume is 209780 KiB.
  const std::uint64_t volume_kib = (size_mib * 1024 + volumes - 1) / volumes + 64;
  // Runs inside the content folder so the archive's paths start at 'Bench Library'; -m0 stores the
  // random files uncompressed.
  if (std::system(fmt::format("cd {} && rar a -idq -m0 -ep1 -v{}k {} 'Bench Library' >/dev/null",
                              quoted(content), volume_kib, quoted(served / "BenchLibrary.rar"))
                      .c_str()) != 0) {
    std::fprintf(stderr, "rar could not make the library\n");
    return 1;
  }
  // The served volumes are now the only copy of the library.
  fs::remove_all(content);
  const std::vector<std::string> names = volume_names(served);

  const FileServer server(served);
  if (!server.started()) return 1;

  // The peer: each volume fetched and both digests taken, then the first volume unpacked.
  std::vector<std::string> md5s, sha256s;
  const auto peer_start = Clock::now();
  for (const std::string& name : names) {
    // curl -sS prints nothing on success, so its answer is dropped; each digest is the first word
    // the tool prints, the hex digest.
    run_command(fmt::format("curl -sS -o {} '{}'", quoted(peer_dir / name), server.url(name)));
    md5s.push_back(run_command("md5sum " + quoted(peer_dir / name)));
    sha256s.push_back(run_command("sha256sum " + quoted(peer_dir / name)));
  }
  const double peer_download = seconds_since(peer_start);
  // Only the first volume is named; unrar reads the rest beside it in peer_dir, and -o+ overwrites
  // without asking.
  if (std::system(fmt::format("unrar x -idq -o+ -- {} {}/ >/dev/null", quoted(peer_dir / names.front()),
                              quoted(peer_dir))
                      .c_str()) != 0) {
    std::fprintf(stderr, "unrar failed on the peer's copy\n");
    return 1;
  }
  const double peer_total = seconds_since(peer_start);
  fs::remove_all(peer_dir);

  // Ours: the library as the page stores it, then download_library to INSTALLED.
  const DbState db{work / "vldx.db"};
  {
    auto connection = open_database(db.db_path);
    if (!connection) {
      std::fprintf(stderr, "%s\n", connection.error().c_str());
      return 1;
    }
    (void)execute(connection->get(),
                  "INSERT INTO libraries (prod_num, prod_name, version_latest) VALUES (1, ?, '1')",
                  {"Bench Library"});
    // One row per volume in sorted order: ids 1-1 to 1-5, each volume's real size and URL, and the
    // peer's digests, so both runs check the same values. prod_num 1 ties the rows to the library
    // row and to the 1 passed to download_library.
    for (size_t i = 0; i < names.size(); ++i)
      (void)execute(
          connection->get(),
          "INSERT INTO files (file_id, file_size, download_url, md5_checksum, sha256_checksum, first_file, "
          "prod_num, user_id, type, status) VALUES (?, ?, ?, ?, ?, ?, 1, 1, 'rar', 'DOWNLOADING')",
          {fmt::format("1-{}", i + 1), static_cast<int64_t>(fs::file_size(served / names[i])),
           server.url(names[i]), md5s[i], sha256s[i], i == 0 ? 1 : 0});
  }
  (void)write_meta_value(db, "download_location", our_dir.string());
  // The last argument 0 keeps any VLDX_UNRAR_PATH already set in the environment.
  setenv("VLDX_UNRAR_PATH", "/usr/bin/unrar", 0);

  CountingShell shell;
  Runtime runtime;
  DownloadState download;
  download.http_client = std::make_shared<HttpClient>(HttpClientOptions{std::chrono::seconds(60), ""});
  const DownloadQueueState queue;
  const auto our_start = Clock::now();
  const auto outcome = download_library(shell, runtime, download, queue, db, 1);
  const double our_total = seconds_since(our_start);
  // Fails two ways: an error from download_library, whose text is printed, or a result that is not
  // installed, whose display_message is printed.
  if (!outcome || !outcome->installed) {
    std::fprintf(stderr, "the library was not installed: %s\n",
                 outcome ? outcome->display_message.c_str() : outcome.error().c_str());
    return 1;
  }
  // Seconds between the first events of two stages; at() throws std::out_of_range if either stage
  // never appeared, which ends the program.
  const auto between = [&](const char* from, const char* to) {
    return std::chrono::duration<double>(shell.began.at(to) - shell.began.at(from)).count();
  };
  const double our_download = between("DOWNLOADING", "VERIFYING");

  fmt::print("library of {} MiB in {} volumes from a loopback server, to INSTALLED\n", size_mib,
             names.size());
  fmt::print("download stage: peer curl+md5sum+sha256sum {:.2f} s | ours {:.2f} s | ratio {:.2f}x\n",
             peer_download, our_download, our_download / peer_download);
  fmt::print("whole run:      peer + unrar x {:.2f} s | download_library {:.2f} s | ratio {:.2f}x\n",
             peer_total, our_total, our_total / peer_total);
  // The last stage runs from the first EXTRACTING event to the return of download_library, so it
  // is the total less the time until that event.
  fmt::print("ours by stage:   verifying {:.2f} s | extracting and installing {:.2f} s\n",
             between("VERIFYING", "EXTRACTING"),
             our_total - std::chrono::duration<double>(shell.began.at("EXTRACTING") - our_start).count());
  fmt::print("status events sent: {}\n", shell.events.load());
  // ru_maxrss of this process only, in KiB divided by 1024; rar, curl and unrar run as children
  // and are not counted.
  fmt::print("peak RSS: {} MiB\n", peak_rss_mib());
  fs::remove_all(work);
  return 0;
}
