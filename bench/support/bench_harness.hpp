// What every benchmark program shares: its options, its scratch folder, the stand-in download
// server over a folder, the clock, peak memory, random content and the peer's shell commands.
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/demo_service_process.hpp"

namespace vm::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MiB = 1024 * 1024;

struct Options {
  std::uint64_t size_mib = 0;
  // Made afresh for the run and removed after it; never the folder named by --work itself, so
  // that naming a folder with other files in it loses none of them.
  fs::path work;
};

// Reads `--size-mib N` and `--work DIR` (or VM_BENCH_MIB and VM_BENCH_WORK); prints the usage
// and answers nothing when they are off or the size is under `min_mib`.
inline std::optional<Options> read_options(int argc, char** argv, std::string_view name,
                                           std::uint64_t default_mib, std::uint64_t min_mib) {
  const auto size_of = [](const char* text) -> std::optional<std::uint64_t> {
    char* end = nullptr;
    const std::uint64_t value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') return std::nullopt;
    return value;
  };
  std::optional<std::uint64_t> size_mib = default_mib;
  if (const char* env = std::getenv("VM_BENCH_MIB")) size_mib = size_of(env);
  const char* work_env = std::getenv("VM_BENCH_WORK");
  fs::path parent = work_env ? fs::path(work_env) : fs::temp_directory_path();
  bool known = true;
  for (int i = 1; i < argc && known; i += 2) {
    const std::string_view flag = argv[i];
    known = i + 1 < argc && (flag == "--size-mib" || flag == "--work");
    if (known && flag == "--size-mib") size_mib = size_of(argv[i + 1]);
    if (known && flag == "--work") parent = argv[i + 1];
  }
  if (!known || !size_mib || *size_mib < min_mib) {
    fmt::print(stderr, "usage: bench_{} [--size-mib N] [--work DIR]   (N at least {}, default {})\n", name,
               min_mib, default_mib);
    return std::nullopt;
  }
  return Options{*size_mib, parent / fmt::format("vm-bench-{}", name)};
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Random bytes from a cheap generator, written in 1 MiB blocks: no compressor shrinks them, so a
// stored archive is as big as its content.
inline void make_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed = 0) {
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

inline std::string quoted(const fs::path& path) { return fmt::format("'{}'", path.string()); }

// Runs a shell command of the benchmark's own making; answers the first word it prints.
inline std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  char line[512] = {};
  if (!std::fgets(line, sizeof line, pipe.get())) return {};
  const std::string text(line);
  return text.substr(0, text.find_first_of(" \n"));
}

// The stand-in's download server on loopback, serving the files of one folder under an empty
// catalogue; stopped when it goes out of scope.
class FileServer {
 public:
  explicit FileServer(const fs::path& folder) : service_(arguments(folder)) {
    if (!started())
      std::fprintf(stderr, "the download server did not start: %s\n", service_.ready_line().c_str());
  }

  bool started() const { return !service_.url().empty(); }
  const std::string& site_root() const { return service_.url(); }
  std::string url(std::string_view file_name) const {
    return fmt::format("{}files/reg-eu-ireland/{}", service_.url(), file_name);
  }

 private:
  // The service wants a catalogue, though nothing here asks it for one.
  static std::vector<std::string> arguments(const fs::path& folder) {
    std::ofstream(folder / "catalogue.json") << "{}";
    return {"--data",   (folder / "catalogue.json").string(), "--files", folder.string(), "--host",
            "127.0.0.1"};
  }

  testing::DemoServiceProcess service_;
};

}  // namespace vm::bench
