// Starts the stand-in maker service on a free loopback port for one test, and talks to its
// control endpoints: the request log, received log uploads, endpoint overrides.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "http/request.hpp"
#include "support/demo_service_process.hpp"
#include "support/temp_dir.hpp"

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
    for (const auto& [name, bytes] : options.files) write_file(dir_ / name, bytes);
    const auto data_file = dir_ / "catalogue.json";
    write_file(data_file, catalogue.dump());
    std::vector<std::string> args = {"--data", data_file.string(), "--port",  "0",
                                     "--host", "127.0.0.1",        "--files", dir_.path().string()};
    if (const auto& tls = options.tls)
      args.insert(args.end(), {"--tls-cert", tls->cert.string(), "--tls-key", tls->key.string()});
    process_.emplace(args);
    if (process_->url().empty()) {
      ADD_FAILURE() << "the stand-in service did not start: " << process_->ready_line();
      return;
    }
    site_root_ = process_->url();
  }

  ~DemoService() {
    // An idle kept-alive connection would hold up the service's shutdown.
    control_.reset();
    process_.reset();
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
  // Answers requests to `path` with `status` and a Location header naming `location`.
  void redirect_endpoint(const std::string& path, int status, const std::string& location) {
    post("__control/endpoint", {{"path", path}, {"status", status}, {"location", location}});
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
  std::optional<DemoServiceProcess> process_;
  std::string site_root_;
};

}  // namespace vm::testing
