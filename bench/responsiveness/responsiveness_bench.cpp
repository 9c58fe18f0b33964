// Times `api_is_online` through the real dispatcher and runtime while N other commands are held
// by a site that never answers (N = 1, the processors, four times the processors), against curl
// asking the same answering site root.
//
// Usage: bench_responsiveness [--size-mib N] [--work DIR]   (the size is not used)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "http/http_client.hpp"
#include "http/request.hpp"
#include "support/bench_harness.hpp"
#include "support/test_shell.hpp"

namespace {

using namespace vm;
using namespace vm::bench;
using nlohmann::json;

constexpr int kSamples = 25;

// The stand-in's control endpoints, for holding and letting go of requests.
class Control {
 public:
  explicit Control(std::string site_root) : site_root_(std::move(site_root)) {}

  bool post(const std::string& path, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = site_root_ + path;
    request.headers = {"Content-Type: application/json"};
    request.body = body;
    const auto response = send_request(client_, request);
    return response && response->head.status == 200;
  }
  size_t requests_to(const std::string& path) {
    HttpRequest request;
    request.url = site_root_ + "__control/requests";
    const auto response = send_request(client_, request);
    if (!response) return 0;
    const json log = json::parse(response->body);
    return std::count_if(log.begin(), log.end(), [&](const json& r) { return r.value("path", "") == path; });
  }

 private:
  std::string site_root_;
  HttpClient client_{HttpClientOptions{}};
};

struct Latency {
  double median_ms = 0;
  double max_ms = 0;
};

template <typename F>
Latency time_samples(F once) {
  std::vector<double> ms;
  for (int i = 0; i < kSamples; ++i) {
    const auto start = Clock::now();
    once();
    ms.push_back(seconds_since(start) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv, "responsiveness", 0, 0);
  if (!options) return 2;
  fs::create_directories(options->work);

  // One stand-in holds the stalled requests, another answers the connectivity check, so that the
  // held ones take none of the answering site's threads.
  fs::create_directories(options->work / "stalling");
  fs::create_directories(options->work / "answering");
  FileServer stalling_site(options->work / "stalling");
  FileServer answering_site(options->work / "answering");
  if (!stalling_site.started() || !answering_site.started()) return 1;
  const std::string& stalling_root = stalling_site.site_root();
  const std::string& answering_root = answering_site.site_root();
  Control control(stalling_root);

  States states;
  states.api = {stalling_root + "fernhub/api/1.0/", answering_root,
                std::make_shared<HttpClient>(HttpClientOptions{})};
  Settings settings;
  TestShell shell;
  Runtime runtime;
  const Dispatcher dispatcher{Context{states, settings, shell, runtime}, command_table()};
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());

  const auto call = [&](std::string_view name, json args) {
    auto answer = std::make_shared<std::promise<Reply>>();
    auto future = answer->get_future();
    dispatcher.dispatch(name, std::move(args), [answer](Reply r) { answer->set_value(std::move(r)); });
    return future;
  };
  const auto online = [&] {
    if (call("api_is_online", json::object()).get().body != true)
      std::fprintf(stderr, "the site seemed offline\n");
  };

  const Latency peer =
      time_samples([&] { run_command(fmt::format("curl -s -o /dev/null '{}'", answering_root)); });
  fmt::print(
      "api_is_online against an answering loopback site, median of {} (max), while N commands are held\n",
      kSamples);
  fmt::print("peer: curl on the same site root {:.1f} ms ({:.1f})\n", peer.median_ms, peer.max_ms);
  bool met = true;
  // The stand-in serves 64 requests at once; more held than that would stall the site, not us.
  for (const unsigned held : {1u, processors, std::min(4 * processors, 60u)}) {
    control.post("__control/reset", "{}");
    control.post("__control/never_answer", R"({"path": "libs.php"})");
    std::vector<std::future<Reply>> stalled;
    for (unsigned i = 0; i < held; ++i)
      stalled.push_back(call("api_get_libs", {{"auth", {{"secret", "s"}, {"userId", 1}}}}));
    while (control.requests_to("/fernhub/api/1.0/libs.php") < held)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    online();  // the first check opens the connection the others reuse
    const Latency ours = time_samples(online);
    met = met && ours.max_ms < 50;
    fmt::print("N = {:3}: api_is_online {:.1f} ms ({:.1f}) | ratio to curl {:.2f}x | goal under 50 ms: {}\n",
               held, ours.median_ms, ours.max_ms, ours.median_ms / peer.median_ms,
               ours.max_ms < 50 ? "met" : "MISSED");

    control.post("__control/reset", "{}");
    for (auto& s : stalled) s.wait();
  }
  // Threads above the resting size linger a while before they end.
  const auto after = Clock::now();
  while (runtime.task_threads() > processors && seconds_since(after) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fmt::print("task threads back at the resting size of {} after {:.1f} s: {}\n", processors,
             seconds_since(after), runtime.task_threads() == processors ? "yes" : "no");
  fs::remove_all(options->work);
  return met ? 0 : 1;
}
