// The maker's API as the demo service speaks it: sign-in with and without the one-time-code
// step, session refusal, the catalogue replies and their raw queries, covers and pages.
#include <gtest/gtest.h>

#include <set>

#include "demo_service_fixture.hpp"

namespace vm::testing {
namespace {

using nlohmann::json;

// Adds one helper to the demo-service fixture for reading the session secret a sign-in hands out.
class DemoApiTest : public DemoServiceTest {
 protected:
  // The user and password go into the query as given, so callers pass them already percent-encoded
  // ("%40" for the at sign); the answer is result.userinfo.secret, and reading it as a string
  // throws if the service sent no string there.
  static std::string login_secret(const std::string& user, const std::string& password) {
    return get_json(api("login.php?u=" + user + "&p=" + password))["result"]["userinfo"]["secret"];
  }
};

// Each row is a raw query and what it must yield: a good plain account, a good two-step account, a
// wrong password, a password with a trailing "+" that no longer matches, and an unknown user.
TEST_F(DemoApiTest, LoginAnswersEachKindOfAccount) {
  struct Case {
    const char* query;
    bool loggedin;
    bool perform2fa;
    std::int64_t user_id;
  };
  const Case cases[] = {
      {"u=demo%40valdrin.test&p=demo", true, false, 1001},
      {"u=twostep%40valdrin.test&p=demo", true, true, 1002},
      {"u=demo%40valdrin.test&p=wrong", false, false, 0},
      {"u=demo%40valdrin.test&p=demo+", false, false, 0},
      {"u=nobody%40valdrin.test&p=demo", false, false, 0},
  };
  // Every reply has the same shape whatever the outcome: userinfo always carries its string keys
  // and a numeric points value, error is empty exactly when signed in, the secret is empty exactly
  // when not, and authy_id is set only for the two-step account.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = fetch(api(std::string("login.php?") + c.query));
    ASSERT_EQ(reply.status, 200);
    const auto result = json::parse(reply.body).at("result");
    EXPECT_EQ(result.at("loggedin"), c.loggedin);
    EXPECT_EQ(result.at("perform2fa"), c.perform2fa);
    EXPECT_EQ(result.at("error").get<std::string>().empty(), c.loggedin);
    const auto& info = result.at("userinfo");
    for (const char* key : {"firstname", "secret", "authy_id", "phone"})
      EXPECT_TRUE(info.at(key).is_string()) << key;
    EXPECT_TRUE(info.at("points").is_number());
    EXPECT_EQ(info.at("user_id"), c.user_id);
    EXPECT_EQ(info.at("secret").get<std::string>().empty(), !c.loggedin);
    EXPECT_EQ(info.at("authy_id").get<std::string>().empty(), !c.perform2fa);
  }
  // The two-step account has no secret in the data file: one is made at start and kept.
  const auto secret = login_secret("twostep%40valdrin.test", "demo");
  // The made secret is 32 characters long and is the same on a second sign-in, while the plain
  // account keeps the secret from its data file.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(login_secret("twostep%40valdrin.test", "demo"), secret);
  EXPECT_EQ(login_secret("demo%40valdrin.test", "demo"), "demo-secret-1001");
}

// Each endpoint is tried with a secret of another account, two swapped ids, an empty secret, no
// secret and no session at all; each one answers HTTP 200 with the refusal body rather than an
// error status.
TEST_F(DemoApiTest, SessionEndpointsRefuseSessionsOfNoAccount) {
  const char* endpoints[] = {"libs.php?u=1001&", "service.php?d=GH-101-DEMO&f=json&renew=1&s=&",
                             "update.php?p=102&f=json&", "verifyauthycode.php?otp=123456&ai=4242&",
                             "resendotp.php?ai=4242&"};
  const char* sessions[] = {"vl=demo-secret-1002&user=1001", "vl=demo-secret-1001&user=1002", "vl=&user=1001",
                            "user=1001", ""};
  const json refused = {{"status", "invalid"}, {"code", "unauthorized"}};
  for (const char* endpoint : endpoints) {
    for (const char* session : sessions) {
      SCOPED_TRACE(std::string(endpoint) + session);
      const auto reply = fetch(api(std::string(endpoint) + session));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(json::parse(reply.body), refused);
    }
    // The same endpoint with the demo session is not refused, so the refusals above come from the
    // session and not from the endpoint's other parameters.
    EXPECT_NE(get_json(api(std::string(endpoint) + kDemoSession)), refused) << endpoint;
  }
}

// The code 123456 is accepted only together with authenticator id 4242 and the two-step session; a
// wrong code fails with a non-empty error text.
TEST_F(DemoApiTest, OneTimeCodeStepWorksWithTheLoginSession) {
  const auto session = "vl=" + login_secret("twostep%40valdrin.test", "demo") + "&user=1002";
  const auto verified = [&](const std::string& otp, const std::string& ai, const std::string& s) {
    return get_json(api("verifyauthycode.php?otp=" + otp + "&ai=" + ai + "&" + s))["result"];
  };
  EXPECT_EQ(verified("123456", "4242", session), (json{{"verified", true}, {"error", ""}}));
  const auto wrong = verified("654321", "4242", session);
  EXPECT_EQ(wrong["verified"], false);
  EXPECT_FALSE(wrong["error"].get<std::string>().empty());
  EXPECT_EQ(verified("123456", "9999", session)["verified"], false);
  // The plain account has no authenticator: its session cannot verify codes.
  EXPECT_EQ(verified("123456", "4242", kDemoSession)["verified"], false);

  // Resending works for the account's own authenticator id and reports sent=false for any other.
  EXPECT_EQ(get_json(api("resendotp.php?ai=4242&" + session))["result"],
            (json{{"sent", true}, {"error", ""}}));
  EXPECT_EQ(get_json(api("resendotp.php?ai=1&" + session))["result"]["sent"], false);
}

// Each library entry must carry exactly these keys, no more and no fewer, and the numbers come
// back in this order: 101, 102, 103 for account 1001, and only 101 and 103 for account 1002.
TEST_F(DemoApiTest, LibsListsTheAccountsLibrariesWithLibraryKeys) {
  const std::set<std::string> library_keys = {
      "prod_num",     "prod_name",       "date",       "serial_no", "download_code", "prod_version",
      "discontinued", "display_version", "nicnt_name", "change_log"};
  const auto prod_nums = [&](const json& reply) {
    std::vector<std::int64_t> numbers;
    for (const auto& lib : reply.at("libs")) {
      std::set<std::string> keys;
      for (const auto& [key, value] : lib.items()) keys.insert(key);
      EXPECT_EQ(keys, library_keys);
      numbers.push_back(lib.at("prod_num"));
    }
    return numbers;
  };
  EXPECT_EQ(prod_nums(get_json(api(std::string("libs.php?u=1001&") + kDemoSession))),
            (std::vector<std::int64_t>{101, 102, 103}));
  const auto twostep = "vl=" + login_secret("twostep%40valdrin.test", "demo") + "&user=1002";
  EXPECT_EQ(prod_nums(get_json(api("libs.php?u=1002&" + twostep))), (std::vector<std::int64_t>{101, 103}));
}

TEST_F(DemoApiTest, FileLocationsDownloadToTheirAnnouncedSizesAndDigests) {
  const auto reply =
      get_json(api(std::string("service.php?d=GH-101-DEMO&f=json&renew=1&s=reg-us-west&") + kDemoSession));
  const auto& files = reply.at("file_locations");
  ASSERT_EQ(files.size(), 4u);  // three volumes and the manual
  std::vector<std::string> keys;
  // The FileInput keys come first, in their order.
  const auto ordered = nlohmann::ordered_json::parse(
      fetch(api(std::string("service.php?d=GH-101-DEMO&f=json&renew=1&s=&") + kDemoSession)).body);
  for (const auto& [key, value] : ordered.at("file_locations").at(0).items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file_id", "file_title", "filesize", "download_url", "md5_checksum",
                                      "sha256_checksum", "first_file", "product_id", "type"}));
  int first_volumes = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.dump());
    const std::string address = file.at("download_url");
    // rfind with start position 0 is a starts-with check: each address must lie under the
    // asked-for region.
    EXPECT_EQ(address.rfind(url("files/reg-us-west/"), 0), 0u);
    EXPECT_EQ(file.at("product_id"), 101);
    const auto body = fetch(address);
    ASSERT_EQ(body.status, 200);
    // Each address is fetched, and its size and SHA-256 must match what the listing announces.
    EXPECT_EQ(body.body.size(), file.at("filesize").get<std::size_t>());
    EXPECT_EQ(sha256_hex(body.body), file.at("sha256_checksum"));
    // The MD5 is computed with OpenSSL's EVP_Digest and written as two lowercase hex digits per
    // byte to compare with md5_checksum.
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5_length = 0;
    EVP_Digest(body.body.data(), body.body.size(), md5, &md5_length, EVP_md5(), nullptr);
    std::string md5_hex;
    for (unsigned int i = 0; i < md5_length; ++i) md5_hex += fmt::format("{:02x}", md5[i]);
    EXPECT_EQ(md5_hex, file.at("md5_checksum"));
    // Only one rar volume may be marked as the first file; the manual is the fourth entry and is a
    // pdf.
    if (file.at("type") == "rar" && file.at("first_file") == 1) ++first_volumes;
  }
  EXPECT_EQ(first_volumes, 1);
  EXPECT_EQ(files[3].at("type"), "pdf");

  // No server asked for: the default region.
  const auto plain =
      get_json(api(std::string("service.php?d=IC-102-DEMO&f=json&renew=1&s=&") + kDemoSession));
  EXPECT_EQ(plain.at("file_locations").at(0).at("download_url"),
            url("files/reg-eu-ireland/IronChoir.part1.rar"));
  // An unknown download code gives an empty file list, not an error.
  EXPECT_TRUE(get_json(api(std::string("service.php?d=NOPE&f=json&renew=1&s=&") + kDemoSession))
                  .at("file_locations")
                  .empty());
}

// The third query has no valid session, yet it still answers 200 and is logged like the others.
TEST_F(DemoApiTest, RequestLogKeepsTheRawQueryString) {
  const std::string queries[] = {
      std::string("d=GH-101-DEMO&f=json&renew=1&s=&") + kDemoSession,
      std::string("d=a+b%26c%3D%C3%A9&f=json&renew=1&s=reg-eu-central-1&") + kDemoSession,
      "d=%2B&f=json&renew=1&s=&vl=x&user=-5",
  };
  for (const auto& query : queries) ASSERT_EQ(fetch(api("service.php?" + query)).status, 200);
  const auto log = get_json(url("__control/requests"));
  // One log entry per request, in the order sent, each keeping its query exactly as written (plus
  // signs and percent escapes undecoded) and a body size of 0 for these GETs.
  ASSERT_EQ(log.size(), std::size(queries));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].at("method"), "GET");
    EXPECT_EQ(log[i].at("path"), "/fernhub/api/1.0/service.php");
    EXPECT_EQ(log[i].at("query"), queries[i]);
    EXPECT_EQ(log[i].at("body_size"), 0);
  }
}

// Library 102 has one update archive, whose download matches its announced SHA-256; library 101
// has none.
TEST_F(DemoApiTest, UpdateListsTheUpdateArchiveOfALibrary) {
  const auto updates = get_json(api(std::string("update.php?p=102&f=json&") + kDemoSession)).at("updates");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].at("type"), "update");
  EXPECT_EQ(updates[0].at("first_file"), 1);
  EXPECT_EQ(sha256_hex(fetch(updates[0].at("download_url")).body), updates[0].at("sha256_checksum"));
  EXPECT_TRUE(get_json(api(std::string("update.php?p=101&f=json&") + kDemoSession)).at("updates").empty());
}

TEST_F(DemoApiTest, CoversArePngsAndUnknownLibrariesHaveNone) {
  const auto cover = fetch(api("cover.php?pn=101"));
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.header("content-type"), "image/png");
  // The first eight bytes are the PNG signature, and a different library gets a different image.
  EXPECT_EQ(cover.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(fetch(api("cover.php?pn=102")).body, cover.body);
  // A number with no library, a non-number, an empty value and a number with trailing text are
  // each answered 404.
  for (const char* pn : {"999", "abc", "", "101x"})
    EXPECT_EQ(fetch(api(std::string("cover.php?pn=") + pn)).status, 404) << pn;
}

TEST_F(DemoApiTest, SiteRootAndDownloadPageAreHtml) {
  const auto root = fetch(url(""));
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.header("content-type").find("text/html"), std::string::npos);

  // The download page lists the archive address under the region given in s; an unknown code gives
  // 404, and so does an unknown API script.
  const auto page = fetch(url("dlg/cart/downloadvm.php?d=PD-103-DEMO&s=reg-apac-sin&p=103"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(url("files/reg-apac-sin/PaperDrums.rar")), std::string::npos);
  EXPECT_EQ(fetch(url("dlg/cart/downloadvm.php?d=NOPE&s=&p=1")).status, 404);
  EXPECT_EQ(fetch(api("nothing.php")).status, 404);
}

}  // namespace
}  // namespace vm::testing
