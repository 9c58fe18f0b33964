// The stand-in service's download server for one test suite, serving random files made for it;
// every test starts from a reset server. Also runs the system's md5sum and sha256sum.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "http/request.hpp"
#include "support/command_output.hpp"
#include "support/demo_service_process.hpp"
#include "support/temp_dir.hpp"

#ifndef VM_DEMO_SERVICE_PATH
#error "the valdrin-demo-service target is needed for these tests"
#endif

namespace vm::testing {

// Four blocks and a bit: enough for several chunks and a short last one.
inline constexpr std::size_t kSampleSize = 4 * 256 * 1024 + 12345;
inline constexpr const char* kSample = "Sample.part1.rar";
inline constexpr const char* kSmall = "Small.bin";

// The first word that `tool` (md5sum, sha256sum) prints for `path`.
inline std::string tool_digest(const std::string& tool, const std::filesystem::path& path) {
  const std::string text = command_output(fmt::format("{} '{}'", tool, path.string()));
  return text.substr(0, text.find(' '));
}

class DownloadServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>();
    std::mt19937_64 random(20261217);
    for (const auto& [name, size] : {std::pair{kSample, kSampleSize}, std::pair{kSmall, std::size_t{5000}}}) {
      std::string bytes(size, '\0');
      for (auto& b : bytes) b = static_cast<char>(random());
      write_file(*files_ / name, bytes);
    }
    write_file(*files_ / "catalogue.json", "{}");
    control_ = std::make_unique<HttpClient>(HttpClientOptions{});
    service_ = std::make_unique<DemoServiceProcess>(std::vector<std::string>{
        "--data", (*files_ / "catalogue.json").string(), "--files", files_->path().string()});
    ASSERT_FALSE(service_->url().empty()) << "ready line: " << service_->ready_line();
  }
  static void TearDownTestSuite() {
    // An idle kept-alive connection would hold up the service's shutdown.
    control_.reset();
    EXPECT_EQ(service_->stop(), 0);
    service_.reset();
    files_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(service_ && !service_->url().empty());
    post("__control/reset", nlohmann::json::object());
  }

  static std::string file_url(const std::string& name) {
    return service_->url() + "files/reg-eu-ireland/" + name;
  }
  static std::filesystem::path served(const std::string& name) { return *files_ / name; }
  static std::string served_bytes(const std::string& name) { return read_file(served(name)); }
  static void set_faults(const nlohmann::json& knobs) { post("__control/faults", knobs); }

  // The "Range" header of every request for the file, in order; empty for a request without.
  static std::vector<std::string> ranges_asked(const std::string& name) {
    HttpRequest request;
    request.url = service_->url() + "__control/requests";
    const auto response = send_request(control(), request);
    EXPECT_TRUE(response && response->head.status == 200);
    std::vector<std::string> ranges;
    if (!response) return ranges;
    for (const auto& r : nlohmann::json::parse(response->body))
      if (r.value("path", "") == "/files/reg-eu-ireland/" + name)
        ranges.push_back(r.at("headers").value("Range", ""));
    return ranges;
  }

 private:
  static const HttpClient& control() { return *control_; }
  static void post(const std::string& path, const nlohmann::json& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = service_->url() + path;
    request.headers = {"Content-Type: application/json"};
    request.body = body.dump();
    const auto response = send_request(control(), request);
    ASSERT_TRUE(response && response->head.status == 200) << path;
  }

  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<DemoServiceProcess> service_;
  static inline std::unique_ptr<HttpClient> control_;
};

}  // namespace vm::testing
