// Times one library of five RAR volumes from a loopback server to INSTALLED through
// `download_library`, against the peer sequence `curl`, `md5sum` and `sha256sum` of each volume
// then `unrar x` of the first, and counts the status events the run sent.
//
// Usage: bench_pipeline [--size-mib N] [--work DIR]   (or VM_BENCH_PIPELINE_MIB; default 1024)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "support/demo_service_process.hpp"
#include "support/test_shell.hpp"

namespace {

using namespace vm;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr int volumes = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the status events and notes when each stage began; keeps nothing else.
class CountingShell : public TestShell {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != library_status_event) return;
    ++events;
    const std::string& stage = payload["status"].get_ref<const std::string&>();
    if (!began.contains(stage)) began[stage] = Clock::now();
  }
  std::atomic<std::uint64_t> events = 0;
  std::map<std::string, Clock::time_point> began;  // written by the one run only
};

// Random bytes from a cheap generator, so the stored archive is as big as its content.
void make_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(MiB / 8);
  std::uint64_t state = 0x9e3779b97f4a7c15ull ^ seed;
  for (std::uint64_t written = 0; written < size; written += MiB) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(MiB, size - written)));
  }
}

std::string quoted(const fs::path& path) { return fmt::format("'{}'", path.string()); }

// Runs a shell command of this program's own making; answers the first word it prints.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  char line[512] = {};
  if (!std::fgets(line, sizeof line, pipe.get())) return {};
  const std::string text(line);
  return text.substr(0, text.find_first_of(" \n"));
}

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
  std::uint64_t size_mib = 1024;
  if (const char* env = std::getenv("VM_BENCH_PIPELINE_MIB")) size_mib = std::strtoull(env, nullptr, 10);
  fs::path work = fs::temp_directory_path() / "vm-bench-pipeline";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib")
      size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--work")
      work = argv[i + 1];
  }
  if (size_mib < 10) {
    std::fprintf(stderr, "the library must be at least 10 MiB\n");
    return 2;
  }
  const fs::path content = work / "content";
  const fs::path served = work / "served";
  const fs::path peer_dir = work / "peer";
  const fs::path our_dir = work / "ours";
  fs::remove_all(work);
  for (const auto& folder : {content / "Bench Library" / "Samples", served, peer_dir, our_dir})
    fs::create_directories(folder);

  // The library: four sample files, stored in five volumes.
  for (int i = 0; i < 4; ++i)
    make_file(content / "Bench Library" / "Samples" / fmt::format("sample_{}.wav", i), size_mib * MiB / 4, i);
  const std::uint64_t volume_kib = (size_mib * 1024 + volumes - 1) / volumes + 64;
  if (std::system(fmt::format("cd {} && rar a -idq -m0 -ep1 -v{}k {} 'Bench Library' >/dev/null",
                              quoted(content), volume_kib, quoted(served / "BenchLibrary.rar"))
                      .c_str()) != 0) {
    std::fprintf(stderr, "rar could not make the library\n");
    return 1;
  }
  fs::remove_all(content);
  const std::vector<std::string> names = volume_names(served);
  { std::ofstream(served / "catalogue.json") << "{}"; }

  vm::testing::DemoServiceProcess service(
      {"--data", (served / "catalogue.json").string(), "--files", served.string(), "--host", "127.0.0.1"});
  if (service.url().empty()) {
    std::fprintf(stderr, "the download server did not start: %s\n", service.ready_line().c_str());
    return 1;
  }
  const auto url = [&](const std::string& name) { return service.url() + "files/reg-eu-ireland/" + name; };

  // The peer: each volume fetched and both digests taken, then the first volume unpacked.
  std::vector<std::string> md5s, sha256s;
  const auto peer_start = Clock::now();
  for (const std::string& name : names) {
    run(fmt::format("curl -sS -o {} '{}'", quoted(peer_dir / name), url(name)));
    md5s.push_back(run("md5sum " + quoted(peer_dir / name)));
    sha256s.push_back(run("sha256sum " + quoted(peer_dir / name)));
  }
  const double peer_download = seconds_since(peer_start);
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
    for (size_t i = 0; i < names.size(); ++i)
      (void)execute(
          connection->get(),
          "INSERT INTO files (file_id, file_size, download_url, md5_checksum, sha256_checksum, first_file, "
          "prod_num, user_id, type, status) VALUES (?, ?, ?, ?, ?, ?, 1, 1, 'rar', 'DOWNLOADING')",
          {fmt::format("1-{}", i + 1), static_cast<int64_t>(fs::file_size(served / names[i])), url(names[i]),
           md5s[i], sha256s[i], i == 0 ? 1 : 0});
  }
  (void)write_meta_value(db, "download_location", our_dir.string());
  setenv("VLDX_UNRAR_PATH", "/usr/bin/unrar", 0);

  CountingShell shell;
  Runtime runtime;
  DownloadState download;
  download.http_client = std::make_shared<HttpClient>(HttpClientOptions{std::chrono::seconds(60), ""});
  const DownloadQueueState queue;
  const auto our_start = Clock::now();
  const auto outcome = download_library(shell, runtime, download, queue, db, 1);
  const double our_total = seconds_since(our_start);
  if (!outcome || !outcome->installed) {
    std::fprintf(stderr, "the library was not installed: %s\n",
                 outcome ? outcome->display_message.c_str() : outcome.error().c_str());
    return 1;
  }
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
  fmt::print("ours by stage:   verifying {:.2f} s | extracting and installing {:.2f} s\n",
             between("VERIFYING", "EXTRACTING"),
             our_total - std::chrono::duration<double>(shell.began.at("EXTRACTING") - our_start).count());
  fmt::print("status events sent: {}\n", shell.events.load());
  service.stop();
  fs::remove_all(work);
  return 0;
}
