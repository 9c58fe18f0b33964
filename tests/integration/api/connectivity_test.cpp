// `api_is_online`: any response means the site is there; no response in time means it is not.

#include "api/connectivity.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "api_fixture.hpp"
#include "canned_server.hpp"

namespace vm {
namespace {

using namespace std::chrono_literals;

using testing::ApiFixture;

TEST_F(ApiFixture, AnyStatusFromTheSiteRootMeansOnline) {
  EXPECT_EQ(*api_is_online(api), true);
  for (const int status : {404, 500, 503}) {
    service.override_endpoint("/", status, "down", "text/plain");
    EXPECT_EQ(*api_is_online(api), true) << status;
  }
  // Only the site root is asked, once per check.
  EXPECT_EQ(service.queries_of("").size(), 4u);
}

TEST(Connectivity, NoAnswerMeansOffline) {
  const auto client = std::make_shared<HttpClient>(HttpClientOptions{});
  // Nothing listens on port 1.
  const ApiState refused{"http://127.0.0.1:1/fernhub/api/1.0/", "http://127.0.0.1:1/", client};
  EXPECT_EQ(*api_is_online(refused), false);

  // A socket that accepts and never answers.
  testing::CannedServer silent("");
  const ApiState quiet{silent.url() + "fernhub/api/1.0/", silent.url(), client};
  EXPECT_EQ(*check_online(quiet, 300ms), false);
  EXPECT_EQ(silent.connections(), 1);

  // A head followed by a body that never comes still counts: the body is not read.
  testing::CannedServer head_only("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
  const ApiState slow{head_only.url(), head_only.url(), client};
  EXPECT_EQ(*check_online(slow, 2000ms), true);

  // The time-out covers the redirects: a hop to a silent site is no answer, whatever its 3xx code.
  testing::CannedServer hop("HTTP/1.1 300 Multiple Choices\r\nLocation: " + silent.url() +
                            "\r\nContent-Length: 0\r\n\r\n");
  const ApiState redirected{hop.url(), hop.url(), client};
  EXPECT_EQ(*check_online(redirected, 300ms), false);

  // A redirect with an empty Location is not followed; it is the answer, and its body is not read.
  testing::CannedServer stay("HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 100000\r\n\r\npartial");
  const ApiState stays{stay.url(), stay.url(), client};
  EXPECT_EQ(*check_online(stays, 2000ms), true);
}

TEST(Connectivity, AMalformedSiteRootIsAnError) {
  const ApiState broken{"", "http://[::1/", std::make_shared<HttpClient>(HttpClientOptions{})};
  const auto online = api_is_online(broken);
  ASSERT_FALSE(online);
  EXPECT_TRUE(online.error().starts_with("fernhub api error: ")) << online.error();
}

}  // namespace
}  // namespace vm
