// Requests over HTTPS: a server certificate from a test CA is trusted only when the client's extra
// CA file holds that CA.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/account_commands.hpp"
#include "api/connectivity.hpp"
#include "demo_service.hpp"
#include "support/test_certificates.hpp"

namespace vm {
namespace {

// Each test gets a fresh certificate folder and two CA sets; either optional may be empty, so the
// test asserts both before using them.
class Tls : public ::testing::Test {
 protected:
  // Each call builds a separate client, so the CA one ApiState trusts never carries over to
  // another.
  static std::shared_ptr<HttpClient> client_trusting(const std::filesystem::path& ca) {
    return std::make_shared<HttpClient>(
        HttpClientOptions{.read_timeout = std::nullopt, .extra_ca_file = ca.string()});
  }

  // Declared before ours and other because members are built in declaration order and both read
  // its path.
  testing::TempDir certs;
  // Two unrelated CAs; the service presents the first one's server certificate.
  const std::optional<testing::TestCertificates> ours = testing::make_test_certificates(certs.path(), "ours");
  const std::optional<testing::TestCertificates> other =
      testing::make_test_certificates(certs.path(), "other");
};

TEST_F(Tls, TheExtraCaFileDecidesTrust) {
  ASSERT_TRUE(ours && other);
  // The service's control client must trust ours as well, since the service itself answers only
  // over HTTPS.
  testing::DemoService service(
      {{"accounts", {{{"username", "ada"}, {"password", "pw"}, {"user_id", 7}, {"secret", "s"}}}}},
      {.tls = testing::DemoServiceTls{ours->server_cert, ours->server_key},
       .control_client = {.read_timeout = std::nullopt, .extra_ca_file = ours->ca.string()}});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.site_root().starts_with("https://127.0.0.1:")) << service.site_root();

  const ApiState trusted{service.api_base(), service.site_root(), client_trusting(ours->ca)};
  const auto reply = api_login(trusted, "ada", "pw");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["result"]["loggedin"], true);
  EXPECT_EQ(*api_is_online(trusted), true);

  const ApiState wrong{service.api_base(), service.site_root(), client_trusting(other->ca)};
  // Default options give no extra CA file, so neither test CA is trusted here.
  const ApiState system_only{service.api_base(), service.site_root(),
                             std::make_shared<HttpClient>(HttpClientOptions{})};
  for (const ApiState* api : {&wrong, &system_only}) {
    // A password used nowhere else, so the find below shows the error text does not carry it.
    const auto refused = api_login(*api, "ada", "pw-unique-9");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("fernhub api error: ")) << refused.error();
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("pw-unique-9"), std::string::npos) << refused.error();
    EXPECT_EQ(*api_is_online(*api), false);
  }
  // Only the trusted login reached login.php; both refused attempts fail at the handshake before
  // any query arrives.
  EXPECT_EQ(service.queries_of("fernhub/api/1.0/login.php").size(), 1u);
}

}  // namespace
}  // namespace vm
