// Requests over HTTPS: a server certificate from a test CA is trusted only when the client's extra
// CA file holds that CA.

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/account_commands.hpp"
#include "api/connectivity.hpp"
#include "demo_service.hpp"

namespace vm {
namespace {

// Two unrelated CAs, and a certificate for 127.0.0.1 signed by the first.
bool make_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d +
      "'; "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
      "for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout $ca.key -out $ca.pem -days 2 -subj \"/CN=Valdrin test $ca\" 2>/dev/null; done; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
      "server.csr "
      "-subj /CN=127.0.0.1 2>/dev/null; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf 2>/dev/null";
  return std::system(script.c_str()) == 0;
}

class Tls : public ::testing::Test {
 protected:
  static std::shared_ptr<HttpClient> client_trusting(const std::filesystem::path& ca) {
    return std::make_shared<HttpClient>(
        HttpClientOptions{.read_timeout = std::nullopt, .extra_ca_file = ca.string()});
  }

  testing::TempDir certs;
  bool made = make_certificates(certs.path());
};

TEST_F(Tls, TheExtraCaFileDecidesTrust) {
  ASSERT_TRUE(made);
  testing::DemoService service(
      {{"accounts", {{{"username", "ada"}, {"password", "pw"}, {"user_id", 7}, {"secret", "s"}}}}},
      {.tls = testing::DemoServiceTls{certs / "server.pem", certs / "server.key"},
       .control_client = {.read_timeout = std::nullopt, .extra_ca_file = (certs / "ca.pem").string()}});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.site_root().starts_with("https://127.0.0.1:")) << service.site_root();

  const ApiState trusted{service.api_base(), service.site_root(), client_trusting(certs / "ca.pem")};
  const auto reply = api_login(trusted, "ada", "pw");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["result"]["loggedin"], true);
  EXPECT_EQ(*api_is_online(trusted), true);

  const ApiState wrong{service.api_base(), service.site_root(), client_trusting(certs / "other.pem")};
  const ApiState system_only{service.api_base(), service.site_root(),
                             std::make_shared<HttpClient>(HttpClientOptions{})};
  for (const ApiState* api : {&wrong, &system_only}) {
    const auto refused = api_login(*api, "ada", "pw-unique-9");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("fernhub api error: ")) << refused.error();
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("pw-unique-9"), std::string::npos) << refused.error();
    EXPECT_EQ(*api_is_online(*api), false);
  }
  EXPECT_EQ(service.queries_of("fernhub/api/1.0/login.php").size(), 1u);
}

}  // namespace
}  // namespace vm
