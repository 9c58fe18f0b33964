// `api_login_raw`: the same request as login, the reply decoded by its Content-Type's charset
// with byte-order marks winning and malformed bytes replaced.

#include <gtest/gtest.h>

#include "api/account_commands.hpp"
#include "api_fixture.hpp"
#include "canned_server.hpp"

namespace vm {
namespace {

using testing::ApiFixture;
using testing::canned_reply;
using testing::CannedServer;

TEST_F(ApiFixture, LoginRawSendsTheLoginRequestAndAnswersTheBodyAsText) {
  // No charset in the Content-Type, so the body is read as UTF-8 and comes back unchanged.
  service.override_endpoint("login.php", 200, "{\"result\":{\"error\":\"caf\xC3\xA9\"}}", "text/html");
  const auto text = api_login_raw(api, "a b", "p&q");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{\"result\":{\"error\":\"caf\xC3\xA9\"}}");
  // The space becomes `+` and the `&` becomes `%26`, the same encoding the login request uses.
  EXPECT_EQ(service.queries_of("fernhub/api/1.0/login.php"), std::vector<std::string>{"u=a+b&p=p%26q"});

  // A 500 is refused even though its body is valid JSON; the status, not the body, decides.
  service.override_endpoint("login.php", 500, R"({"result":{}})");
  const auto refused = api_login_raw(api, "a", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "fernhub api error: HTTP status server error (500 Internal Server Error)");
}

// The charset label picks the decoder unless a byte-order mark overrides it, as in the UTF-16 case
// labelled utf-8; an unknown label falls back to UTF-8, and each malformed byte in the `malformed
// utf-8` case becomes one replacement character.
TEST(LoginRaw, DecodesTheBodyByItsCharset) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"windows-1252", "text/html; charset=windows-1252", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"iso-8859-1 is windows-1252", "text/html; charset=ISO-8859-1", "\x93hi\x94",
       "\xE2\x80\x9Chi\xE2\x80\x9D"},
      {"utf-16le with a mark", "text/html; charset=utf-8", std::string("\xFF\xFE{\0}\0", 6), "{}"},
      {"unknown label", "text/html; charset=x-nonesuch", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"malformed utf-8", "application/json", "ok\xC0\xAF!", "ok\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"no content type", "", "plain \xE2\x9C\x93", "plain \xE2\x9C\x93"},
  };
  for (const auto& c : cases) {
    CannedServer server(canned_reply(200, c.content_type, c.body));
    // API base and site root are both the server root, so the request line starts at `/login.php`.
    const ApiState api{server.url(), server.url(), std::make_shared<HttpClient>(HttpClientOptions{})};
    const auto text = api_login_raw(api, "u", "p");
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.name;
    // Exactly one request per case: nothing is retried.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /login.php?u=u&p=p HTTP/1.1\r\n"))
        << server.requests()[0];
  }
}

// Only statuses in the refused range fail, as the 500 above; a 204, a 302 with no target, 399 and
// 600 all return their bodies as text.
TEST(LoginRaw, StatusesOutsideTheRefusedRangePassWithTheirBody) {
  struct Case {
    std::string reply;
    std::string text;
  } cases[] = {
      {canned_reply(204, "", ""), ""},
      // A redirect that names no target is not followed; it is the answer.
      {"HTTP/1.1 302 Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere", "here"},
      {canned_reply(399, "text/plain", "odd"), "odd"},
      {canned_reply(600, "text/plain", "beyond"), "beyond"},
  };
  for (const auto& c : cases) {
    CannedServer server(c.reply);
    const ApiState api{server.url(), server.url(), std::make_shared<HttpClient>(HttpClientOptions{})};
    const auto text = api_login_raw(api, "u", "p");
    ASSERT_TRUE(text) << c.reply << ": " << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

}  // namespace
}  // namespace vm
