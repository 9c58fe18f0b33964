// Browser mode under a crowd: the program's resident memory and threads, and the time a command
// takes through the page bridge, with no other connection open and with 2,000 that never finish
// their head (the crowd that once held every server thread); prints both and their ratio.
//
// Usage: bench_browser_connections [--size-mib N] [--work DIR]   (the size is not used)

#include <fmt/format.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_harness.hpp"
#include "support/browser_mode_address.hpp"
#include "support/child_process.hpp"
#include "support/loopback_socket.hpp"

namespace {

using namespace vm::bench;

constexpr size_t kCrowd = 2000;
constexpr int kSamples = 25;

// One field of /proc/<pid>/status, in its own unit (kB for sizes).
long status_field(pid_t pid, std::string_view name) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name) && line[name.size()] == ':') return std::stol(line.substr(name.size() + 1));
  return -1;
}

size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  const auto fds = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
  return ec ? 0 : static_cast<size_t>(std::distance(fds, fs::directory_iterator()));
}

// A connection that sends the start of a head and then nothing.
int stalled_connection(uint16_t port) {
  const int fd = vm::testing::connect_to_loopback(port);
  if (fd < 0) return -1;
  const std::string start = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Sl", port);
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  return fd;
}

struct Reading {
  double rss_mib = 0;
  long threads = 0;
  double median_ms = 0;
  double max_ms = 0;
  int failed = 0;
};

// Each sample opens its own connection, as a page's first call after a pause does.
Reading measure(pid_t pid, uint16_t port, const std::string& key) {
  Reading r;
  std::vector<double> ms;
  for (int i = 0; i < kSamples; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(60));
    const auto start = Clock::now();
    const auto reply =
        client.Post("/__bridge/invoke/userdata_dir", {{"X-Valdrin-Key", key}}, "{}", "application/json");
    ms.push_back(seconds_since(start) * 1000);
    if (!reply || reply->status != 200) ++r.failed;
  }
  std::sort(ms.begin(), ms.end());
  r.median_ms = ms[ms.size() / 2];
  r.max_ms = ms.back();
  r.rss_mib = status_field(pid, "VmRSS") / 1024.0;
  r.threads = status_field(pid, "Threads");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv, "browser_connections", 0, 0);
  if (!options) return 2;
  // This process holds the client end of every connection.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kCrowd + 256) {
    fmt::print(stderr, "the hard limit of open files ({}) is too low for {} connections\n", files.rlim_cur,
               kCrowd);
    return 1;
  }

  fs::remove_all(options->work);
  fs::create_directories(options->work);
  int code = 0;
  {
    vm::testing::ChildProcess program(
        {VM_PROGRAM_PATH, "--browser", "--port", "0"},
        {{"XDG_DATA_HOME", (options->work / "data").string()}, {"HOME", options->work.string()}});
    const auto address = vm::testing::read_browser_mode_address(program.read_line());
    if (!address) {
      fmt::print(stderr, "the program did not start in browser mode\n");
      return 1;
    }
    const auto port = static_cast<uint16_t>(address->port);
    const pid_t pid = program.pid();

    measure(pid, port, address->key);  // warm-up
    const Reading alone = measure(pid, port, address->key);
    // The samples' own connections are gone from the program by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t descriptors_alone = open_descriptors(pid);

    std::vector<int> crowd;
    for (size_t i = 0; i < kCrowd; ++i)
      if (const int fd = stalled_connection(port); fd >= 0) crowd.push_back(fd);
    // Measured while every one is still open: the program closes a silent connection after 5 s.
    const auto held = [&] {
      const size_t now = open_descriptors(pid);
      return now > descriptors_alone ? now - descriptors_alone : 0;
    };
    const auto opened = Clock::now();
    while (held() < crowd.size() && seconds_since(opened) < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t held_before = held();
    const Reading crowded = measure(pid, port, address->key);
    const size_t held_after = held();
    for (const int fd : crowd) ::close(fd);

    fmt::print(
        "browser mode, a main-thread command through the page bridge ({} samples, a new connection each)\n",
        kSamples);
    fmt::print("  alone:                  median {:.2f} ms, max {:.2f} ms; resident {:.1f} MiB, {} threads\n",
               alone.median_ms, alone.max_ms, alone.rss_mib, alone.threads);
    fmt::print(
        "  beside {} stalled heads: median {:.2f} ms, max {:.2f} ms; resident {:.1f} MiB, {} threads\n",
        crowd.size(), crowded.median_ms, crowded.max_ms, crowded.rss_mib, crowded.threads);
    fmt::print("  connections held by the program: {} when measuring began, {} when it ended\n", held_before,
               held_after);
    fmt::print(
        "  ratio crowded/alone: latency {:.2f}, resident memory {:.2f} (+{:.1f} KiB per connection)\n",
        crowded.median_ms / alone.median_ms, crowded.rss_mib / alone.rss_mib,
        (crowded.rss_mib - alone.rss_mib) * 1024 / static_cast<double>(std::max<size_t>(crowd.size(), 1)));
    if (alone.failed + crowded.failed > 0) {
      fmt::print("  {} calls failed\n", alone.failed + crowded.failed);
      code = 1;
    }
  }
  fs::remove_all(options->work);
  return code;
}
