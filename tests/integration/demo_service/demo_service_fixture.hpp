// One demo service per test suite, serving freshly generated demo data; every test starts from
// a reset service (empty request log, no fault knobs, no overrides).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_fetch.hpp"
#include "support/demo_service_process.hpp"
#include "support/temp_dir.hpp"

#ifndef VM_DEMO_SERVICE_PATH
#error "the valdrin-demo-service target is needed for these tests"
#endif

namespace vm::testing {

// Runs the demo data generator into `folder`; answers whether it succeeded.
inline std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// The plain account of the demo data and its fixed session pairs.
inline constexpr const char* kDemoUser = "demo%40valdrin.test";
inline constexpr const char* kDemoSession = "vl=demo-secret-1001&user=1001";

class DemoServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = std::make_unique<TempDir>();
    ASSERT_TRUE(make_demo_data(data_->path()));
    service_ = std::make_unique<DemoServiceProcess>(
        std::vector<std::string>{"--data", (data_->path() / "catalogue.json").string(), "--files",
                                 (data_->path() / "files").string()});
    ASSERT_FALSE(service_->url().empty()) << "ready line: " << service_->ready_line();
  }
  static void TearDownTestSuite() {
    // A clean exit also means the sanitizers found nothing in the service.
    EXPECT_EQ(service_->stop(), 0);
    service_.reset();
    data_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(service_ && !service_->url().empty());
    ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  }

  static std::string url(const std::string& path) { return service_->url() + path; }
  static std::string api(const std::string& path) { return service_->api() + path; }
  static nlohmann::json get_json(const std::string& address) {
    return nlohmann::json::parse(fetch(address).body);
  }
  static std::string file_bytes(const std::string& name) { return read_file(data_->path() / "files" / name); }
  static std::string file_url(const std::string& name) { return url("files/reg-eu-ireland/" + name); }
  static void set_faults(const nlohmann::json& knobs) {
    ASSERT_EQ(post_json(url("__control/faults"), knobs.dump()).status, 200);
  }

  // The names of the files the service was asked for since its last reset, in order.
  static std::vector<std::string> fetched_files() {
    std::vector<std::string> names;
    for (const auto& request : get_json(url("__control/requests"))) {
      const std::string path = request["path"];
      if (path.starts_with("/files/")) names.push_back(path.substr(path.rfind('/') + 1));
    }
    return names;
  }

  static inline std::unique_ptr<TempDir> data_;
  static inline std::unique_ptr<DemoServiceProcess> service_;
};

}  // namespace vm::testing
