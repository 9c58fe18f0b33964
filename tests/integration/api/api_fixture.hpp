// The shared fixture of the endpoint tests: a stand-in service with one account and two
// libraries, and an ApiState pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "demo_service.hpp"

namespace vm::testing {

inline nlohmann::json small_catalogue() {
  return {
      {"accounts",
       {{{"username", "ada"},
         {"password", "pw"},
         {"user_id", 77},
         {"secret", "sess-secret"},
         {"firstname", "Ada"}}}},
      {"libraries",
       {{{"prod_num", 1234}, {"name", "Glass Harp"}, {"download_code", "GH 1&2"}},
        {{"prod_num", 5678}, {"name", "Iron Choir"}, {"download_code", "IC"}}}},
  };
}

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()); }

  DemoService service{small_catalogue()};
  ApiState api{service.api_base(), service.site_root(), std::make_shared<HttpClient>(HttpClientOptions{})};
};

}  // namespace vm::testing
