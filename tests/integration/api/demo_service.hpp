// Starts the stand-in maker service on a free loopback port for one test, and talks to its
// control endpoints: the request log, received log uploads, endpoint overrides.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "http/request.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vm::testing {

struct DemoServiceTls {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct DemoServiceOptions {
  std::map<std::string, std::string> files = {};  // written beside the data file first
  std::optional<DemoServiceTls> tls = std::nullopt;
  HttpClientOptions control_client = {};  // how the test reaches the control endpoints
};

class DemoService {
 public:
  // `catalogue` is written to a data file; the service serves it until the object goes away.
  explicit DemoService(const nlohmann::json& catalogue, DemoServiceOptions options = {})
      : control_(std::make_unique<HttpClient>(options.control_client)) {
    const auto& tls = options.tls;
    for (const auto& [name, bytes] : options.files) write_file(dir_ / name, bytes);
#ifndef VM_DEMO_SERVICE_PATH
    (void)tls;
    (void)catalogue;
    ADD_FAILURE() << "the stand-in service is not built";
#else
    const auto data_file = dir_ / "catalogue.json";
    write_file(data_file, catalogue.dump());
    std::vector<std::string> args = {
        VM_DEMO_SERVICE_PATH, "--data",  data_file.string(),  "--port", "0", "--host",
        "127.0.0.1",          "--files", dir_.path().string()};
    if (tls) {
      args.insert(args.end(), {"--tls-cert", tls->cert.string(), "--tls-key", tls->key.string()});
    }
    int out[2];
    if (pipe(out) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    // The service prints one line when it is ready.
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    const std::string marker = "listening on ";
    const auto at = line.find(marker);
    if (pid_ < 0 || at == std::string::npos) {
      ADD_FAILURE() << "the stand-in service did not start: " << line;
      return;
    }
    site_root_ = line.substr(at + marker.size());
#endif
  }

  ~DemoService() {
    // An idle kept-alive connection would hold up the service's shutdown.
    control_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_) std::fclose(out_);
  }
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  bool started() const { return !site_root_.empty(); }
  const std::string& site_root() const { return site_root_; }
  std::string api_base() const { return site_root_ + "fernhub/api/1.0/"; }
  const TempDir& dir() const { return dir_; }

  nlohmann::json requests() { return get_json("__control/requests"); }
  nlohmann::json logfiles() { return get_json("__control/logfiles"); }

  // The raw queries of the requests made to `path` (the path below the site root).
  std::vector<std::string> queries_of(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.value("path", "") == "/" + path) out.push_back(r.value("query", ""));
    return out;
  }

  void override_endpoint(const std::string& path, int status, const std::string& body,
                         const std::string& content_type = "application/json") {
    post("__control/endpoint",
         {{"path", path}, {"status", status}, {"body", body}, {"content_type", content_type}});
  }
  void never_answer(const std::string& path) { post("__control/never_answer", {{"path", path}}); }
  void reset() { post("__control/reset", nlohmann::json::object()); }

 private:
  nlohmann::json get_json(const std::string& path) {
    HttpRequest request;
    request.url = site_root_ + path;
    auto response = send_request(*control_, request);
    if (!response || response->head.status != 200) {
      ADD_FAILURE() << "control request " << path << " failed";
      return nlohmann::json::array();
    }
    return nlohmann::json::parse(response->body);
  }

  void post(const std::string& path, const nlohmann::json& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = site_root_ + path;
    request.headers = {"Content-Type: application/json"};
    request.body = body.dump();
    auto response = send_request(*control_, request);
    if (!response || response->head.status != 200) ADD_FAILURE() << "control request " << path << " failed";
  }

  TempDir dir_;
  std::unique_ptr<HttpClient> control_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string site_root_;
};

}  // namespace vm::testing
