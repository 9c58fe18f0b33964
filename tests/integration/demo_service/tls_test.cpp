// The demo service over HTTPS with a certificate from a test CA made for the run: a client that
// trusts only that CA gets answers, a client that trusts another CA is refused.
#include <gtest/gtest.h>

#include "demo_service_fixture.hpp"

namespace vm::testing {
namespace {

using nlohmann::json;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and a server certificate for 127.0.0.1 signed by it, written into `dir`.
bool make_test_ca(const std::filesystem::path& dir, const std::string& name) {
  const auto d = "'" + dir.string() + "'/" + name;
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  return run("openssl req -x509 " + ec + " -keyout " + d + "-ca.key -out " + d +
             "-ca.pem -days 2 -subj '/CN=Valdrin Test CA " + name +
             "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
         run("openssl req " + ec + " -keyout " + d + "-server.key -out " + d +
             "-server.csr -subj /CN=127.0.0.1") &&
         run("printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > " + d + "-ext.cnf") &&
         run("openssl x509 -req -in " + d + "-server.csr -CA " + d + "-ca.pem -CAkey " + d +
             "-ca.key -CAcreateserial -out " + d + "-server.pem -days 2 -extfile " + d + "-ext.cnf");
}

TEST(DemoServiceTls, AnswersOverTlsToClientsThatTrustItsCa) {
  TempDir dir;
  ASSERT_TRUE(make_demo_data(dir.path()));
  ASSERT_TRUE(make_test_ca(dir.path(), "good"));
  ASSERT_TRUE(make_test_ca(dir.path(), "other"));
  DemoServiceProcess service({"--data", (dir / "catalogue.json").string(), "--files",
                              (dir / "files").string(), "--tls-cert", (dir / "good-server.pem").string(),
                              "--tls-key", (dir / "good-server.key").string()});
  ASSERT_EQ(service.url().rfind("https://127.0.0.1:", 0), 0u) << service.ready_line();

  const FetchOptions trusting{{}, {}, {}, (dir / "good-ca.pem").string()};
  const auto login = fetch(service.api("login.php?u=demo%40valdrin.test&p=demo"), trusting);
  ASSERT_EQ(login.code, CURLE_OK) << curl_easy_strerror(login.code);
  EXPECT_EQ(json::parse(login.body).at("result").at("loggedin"), true);

  const auto files = fetch(
      service.api(std::string("service.php?d=PD-103-DEMO&f=json&renew=1&s=&") + kDemoSession), trusting);
  const auto file = json::parse(files.body).at("file_locations").at(0);
  const std::string address = file.at("download_url");
  EXPECT_EQ(address.rfind(service.url(), 0), 0u);
  const auto body = fetch(address, trusting);
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(sha256_hex(body.body), file.at("sha256_checksum"));

  const auto refused = fetch(service.url(), FetchOptions{{}, {}, {}, (dir / "other-ca.pem").string()});
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);
  EXPECT_EQ(service.stop(), 0);
}

TEST(DemoServiceTls, RefusesAddressesOtherThanLoopback) {
  TempDir dir;
  ASSERT_TRUE(make_demo_data(dir.path()));
  DemoServiceProcess service({"--data", (dir / "catalogue.json").string(), "--host", "0.0.0.0"});
  EXPECT_TRUE(service.url().empty());
  EXPECT_EQ(service.stop(), 2);
}

}  // namespace
}  // namespace vm::testing
