// The request commands against the stand-in service: the exact query of every endpoint, replies
// passed through unchanged, refused statuses and bodies, and argument errors that send nothing.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/account_commands.hpp"
#include "api/api_request.hpp"
#include "api/catalogue_commands.hpp"
#include "api_fixture.hpp"
#include "canned_server.hpp"
#include "support/command_harness.hpp"

namespace vm {
namespace {

using testing::ApiFixture;

// A session whose secret and account number need encoding and a sign.
const ApiAuth odd_auth{"s e&c+r=t\xC3\xA9", -7};
// Worked example: the secret's space becomes +, its &, + and = become %26, %2B and %3D, its two
// non-ASCII bytes are percent-encoded one by one, and the negative account number keeps its sign;
// these two pairs close every authenticated query.
constexpr std::string_view odd_session = "vl=s+e%26c%2Br%3Dt%C3%A9&user=-7";

// One endpoint: the path below the API base, a call that sends it, and the exact raw query the
// service must log.
struct EndpointCase {
  const char* name;
  const char* path;
  std::function<Result<nlohmann::json>(const ApiState&)> call;
  std::string query;
};

// Login carries no session pairs and sends empty values as bare keys; libs sends the account
// number twice, as u and user; a missing download server still sends an empty s.
std::vector<EndpointCase> endpoint_cases() {
  const std::string session(odd_session);
  return {
      {"login", "login.php", [](const ApiState& a) { return api_login(a, "us er&1", "p+ss=w\xC3\xB6rd"); },
       "u=us+er%261&p=p%2Bss%3Dw%C3%B6rd"},
      {"login with empty values", "login.php", [](const ApiState& a) { return api_login(a, "", ""); },
       "u=&p="},
      {"resend otp", "resendotp.php", [](const ApiState& a) { return api_resend_otp(a, odd_auth, "ai 9"); },
       "ai=ai+9&" + session},
      {"verify otp", "verifyauthycode.php",
       [](const ApiState& a) { return api_verify_otp(a, odd_auth, "12ab", "ai/9"); },
       "otp=12ab&ai=ai%2F9&" + session},
      {"libs", "libs.php", [](const ApiState& a) { return api_get_libs(a, odd_auth); }, "u=-7&" + session},
      {"update files", "update.php", [](const ApiState& a) { return api_get_update_files(a, odd_auth, -12); },
       "p=-12&f=json&" + session},
      {"download files without server", "service.php",
       [](const ApiState& a) { return api_get_download_files(a, odd_auth, "c o&de", std::nullopt); },
       "d=c+o%26de&f=json&renew=1&s=&" + session},
      {"download files with server", "service.php",
       [](const ApiState& a) { return api_get_download_files(a, odd_auth, "GH", "reg-us-oregon"); },
       "d=GH&f=json&renew=1&s=reg-us-oregon&" + session},
  };
}

// The reset before each case clears the request log so exactly one query is expected; the body
// holds a status of invalid, a negative float, a null and nested non-ASCII text, and must come
// back as parsed JSON without being judged.
TEST_F(ApiFixture, EveryEndpointGetsItsPairsInOrderAndItsReplyComesBackUnchanged) {
  for (const auto& c : endpoint_cases()) {
    service.reset();
    const std::string body = fmt::format(
        R"({{"status":"invalid","code":"unauthorized","for":"{}","n":[1,-2.5,null,{{"z":"\u00e9"}}]}})",
        c.path);
    service.override_endpoint(c.path, 200, body);
    const auto reply = c.call(api);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(*reply, nlohmann::json::parse(body)) << c.name;
    EXPECT_EQ(service.queries_of("fernhub/api/1.0/" + std::string(c.path)), std::vector<std::string>{c.query})
        << c.name;
  }
}

// Against the service's own catalogue: a wrong password is a 200 reply with loggedin false, so it
// succeeds as a value for the page.
TEST_F(ApiFixture, LoginAgainstTheServiceAnswersItsJson) {
  const auto accepted = api_login(api, "ada", "pw");
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ((*accepted)["result"]["loggedin"], true);
  EXPECT_EQ((*accepted)["result"]["userinfo"]["secret"], "sess-secret");

  // A refused login is still a reply for the page to read.
  const auto refused = api_login(api, "ada", "wrong");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["result"]["loggedin"], false);
}

// Any status from 400 to 599 fails whatever the body, even JSON that reads as logged in; a 200
// body that is not JSON, the empty one included, fails at decoding with byte 1.
TEST_F(ApiFixture, RefusedStatusesAndNonJsonBodiesFail) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {404, R"({"result":{}})", "fernhub api error: HTTP status client error (404 Not Found)"},
      {503, "down", "fernhub api error: HTTP status server error (503 Service Unavailable)"},
      {500, R"({"result":{"loggedin":true}})",
       "fernhub api error: HTTP status server error (500 Internal Server Error)"},
      {200, "<html>not json</html>",
       "fernhub api error: error decoding response body: not valid JSON at byte 1"},
      {200, "", "fernhub api error: error decoding response body: not valid JSON at byte 1"},
  };
  for (const auto& c : cases) {
    service.override_endpoint("login.php", c.status, c.body, "text/html");
    const auto reply = api_login(api, "ada", "pw");
    ASSERT_FALSE(reply) << c.status;
    EXPECT_EQ(reply.error(), c.error);
  }
  // Statuses outside 400 to 599 pass.
  service.override_endpoint("libs.php", 202, R"({"libs":[]})");
  EXPECT_TRUE(api_get_libs(api, {"sess-secret", 77}));
}

// Each server announces 100000 body bytes but sends two and closes; std::stol reads the leading
// code of the status text, so the expected message is that status's description behind the api
// prefix.
TEST(ApiSend, ARefusedStatusFailsWithoutItsBodyBeingRead) {
  // The body announced never arrives whole: reading it would fail with another text.
  for (const char* status : {"404 Not Found", "503 Service Unavailable"}) {
    testing::CannedServer server(std::string("HTTP/1.1 ") + status +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{}");
    const ApiState api{server.url(), server.url(), std::make_shared<HttpClient>(HttpClientOptions{})};
    const auto reply = api_get_json(api, server.url() + "libs.php");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), describe_status(std::stol(status)).insert(0, "fernhub api error: "));
  }
}

// Distinct password and secret values make any leak findable; errors from refused statuses and
// from a transport failure are checked for the password, the secret, endpoint names, a scheme and
// the session key, and captured stderr for the first two.
TEST_F(ApiFixture, FailedRequestsNeverShowTheAddressPasswordOrSecret) {
  const std::string password = "pw-Zq81x-unique";
  const ApiAuth auth{"secret-Kd02-unique", 77};
  service.override_endpoint("login.php", 503, "{}");
  service.override_endpoint("libs.php", 401, "{}");

  ::testing::internal::CaptureStderr();
  std::vector<std::string> errors;
  errors.push_back(api_login(api, "ada", password).error());
  errors.push_back(api_login_raw(api, "ada", password).error());
  errors.push_back(api_get_libs(api, auth).error());
  // A transport failure: the port of a service that has gone away.
  const ApiState gone{"http://127.0.0.1:1/fernhub/api/1.0/", "http://127.0.0.1:1/", api.http_client};
  errors.push_back(api_login(gone, "ada", password).error());
  errors.push_back(api_get_libs(gone, auth).error());
  const std::string err = ::testing::internal::GetCapturedStderr();

  for (const auto& e : errors) {
    EXPECT_TRUE(e.starts_with("fernhub api error: ")) << e;
    for (const std::string& hidden : {password, auth.secret, std::string("login.php"),
                                      std::string("libs.php"), std::string("http://"), std::string("vl=")})
      EXPECT_EQ(e.find(hidden), std::string::npos) << e;
  }
  EXPECT_EQ(err.find(password), std::string::npos);
  EXPECT_EQ(err.find(auth.secret), std::string::npos);
}

// The commands of the program's table, dispatched as the shells run them.
class DispatchedApi : public ApiFixture {
 protected:
  // Sends the JSON argument text to the named command through the harness, as a shell would.
  Reply call(std::string_view name, const char* args) { return commands.call(name, args); }

  // Only the API state is given; every other state is left default.
  testing::CommandHarness commands{
      States{.db = {}, .credentials = {}, .api = api, .download = {}, .queue = {}, .data_dir = {}}};
};

// Each case breaks one argument by type, by absence or by a missing field inside auth; the reply
// is an argument error naming the key and the command, and the check after the loop shows the
// service received no request at all.
TEST_F(DispatchedApi, ArgumentErrorsSendNothing) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"api_login", R"({"username":"ada","password":null})",
       "invalid args `password` for command `api_login`: invalid type: null, expected a string"},
      {"api_get_update_files", R"({"auth":{"secret":"s","userId":7},"prodNum":"12"})",
       "invalid args `prodNum` for command `api_get_update_files`: invalid type: string \"12\", expected "
       "i64"},
      {"api_get_update_files", R"({"auth":{"secret":"s","userId":7},"prodNum":1.5})",
       "invalid args `prodNum` for command `api_get_update_files`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"api_verify_otp", R"({"auth":{"secret":"s"},"otp":"1","authyId":"2"})",
       "invalid args `auth` for command `api_verify_otp`: missing field `userId`"},
      {"api_verify_otp", R"({"auth":{"secret":"s","userId":"7"},"otp":"1","authyId":"2"})",
       "invalid args `auth` for command `api_verify_otp`: invalid type: string \"7\", expected i64"},
      {"api_get_download_files", R"({"auth":{"secret":"s","userId":7}})",
       "invalid args `downloadCode` for command `api_get_download_files`: command api_get_download_files "
       "missing required key downloadCode"},
  };
  for (const auto& c : cases) {
    const Reply reply = call(c.command, c.args);
    EXPECT_EQ(reply.kind, Reply::Kind::argument_error) << c.args;
    EXPECT_EQ(reply.body, c.error);
  }
  EXPECT_EQ(service.requests().size(), 0u);

  // An extra key in `auth` is accepted, and a null or absent preferredServer still sends `s`.
  for (const char* args : {R"({"auth":{"secret":"sess-secret","userId":77,"x":1},"downloadCode":"IC"})",
                           R"({"auth":{"secret":"sess-secret","userId":77},"downloadCode":"IC",)"
                           R"("preferredServer":null})"}) {
    // Both calls succeed and send the same query, with an empty s for the null preferredServer
    // exactly as for an absent one, and the extra auth key dropped.
    const Reply ok = call("api_get_download_files", args);
    EXPECT_EQ(ok.kind, Reply::Kind::value) << ok.body;
  }
  const std::string query = "d=IC&f=json&renew=1&s=&vl=sess-secret&user=77";
  EXPECT_EQ(service.queries_of("fernhub/api/1.0/service.php"), (std::vector<std::string>{query, query}));
}

}  // namespace
}  // namespace vm
