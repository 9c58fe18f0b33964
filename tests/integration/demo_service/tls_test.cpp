// The demo service over HTTPS with a certificate from a test CA made for the run: a client that
// trusts only that CA gets answers, a client that trusts another CA is refused.
#include <gtest/gtest.h>

#include <string>

#include "demo_service_fixture.hpp"
#include "support/test_certificates.hpp"

namespace vm::testing {
namespace {

using nlohmann::json;

// This test runs its own service with TLS, outside the shared fixture. Two CA sets are made:
// "good" signs the server's certificate, and "other" does not.
TEST(DemoServiceTls, AnswersOverTlsToClientsThatTrustItsCa) {
  TempDir dir;
  ASSERT_TRUE(make_demo_data(dir.path()));
  const auto good = make_test_certificates(dir.path(), "good");
  const auto other = make_test_certificates(dir.path(), "other");
  ASSERT_TRUE(good && other);
  DemoServiceProcess service({"--data", (dir / "catalogue.json").string(), "--files",
                              (dir / "files").string(), "--tls-cert", good->server_cert.string(), "--tls-key",
                              good->server_key.string()});
  // The ready line must announce an https loopback address, or the service did not start with TLS.
  ASSERT_EQ(service.url().rfind("https://127.0.0.1:", 0), 0u) << service.ready_line();

  const FetchOptions trusting{{}, {}, {}, good->ca.string()};
  const auto login = fetch(service.api("login.php?u=demo%40valdrin.test&p=demo"), trusting);
  ASSERT_EQ(login.code, CURLE_OK) << curl_easy_strerror(login.code);
  EXPECT_EQ(json::parse(login.body).at("result").at("loggedin"), true);

  // The download_url must start with the TLS site root, so the file is also fetched over the
  // verified connection. Its digest must match the announced checksum.
  const auto files = fetch(
      service.api(std::string("service.php?d=PD-103-DEMO&f=json&renew=1&s=&") + kDemoSession), trusting);
  const auto file = json::parse(files.body).at("file_locations").at(0);
  const std::string address = file.at("download_url");
  EXPECT_EQ(address.rfind(service.url(), 0), 0u);
  const auto body = fetch(address, trusting);
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(sha256_hex(body.body), file.at("sha256_checksum"));

  // A client that trusts only the other CA fails certificate verification.
  const auto refused = fetch(service.url(), FetchOptions{{}, {}, {}, other->ca.string()});
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);
  EXPECT_EQ(service.stop(), 0);
}

TEST(DemoServiceTls, RefusesAddressesOtherThanLoopback) {
  TempDir dir;
  ASSERT_TRUE(make_demo_data(dir.path()));
  // Asked to listen on all interfaces, the service prints no ready line, leaving url() empty.
  // stop() then reaps its exit status, 2.
  DemoServiceProcess service({"--data", (dir / "catalogue.json").string(), "--host", "0.0.0.0"});
  EXPECT_TRUE(service.url().empty());
  EXPECT_EQ(service.stop(), 2);
}

}  // namespace
}  // namespace vm::testing
