// The demo service's control side: log uploads kept part by part, the request log, endpoint
// overrides, paths that never answer, and the reset that clears them all.
#include <gtest/gtest.h>

#include "demo_service_fixture.hpp"

namespace vm::testing {
namespace {

using nlohmann::json;

// Encodes bytes as standard base64 with OpenSSL's EVP_EncodeBlock, to match the service's
// content_base64 fields. The buffer holds four characters for each started group of three bytes,
// plus one for the NUL the call writes; 5 bytes need 4*((5+2)/3)+1 = 9. An empty input gives n = 0
// and so "".
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // n does not count the trailing NUL, so this cuts the string to exactly the encoded text.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// SetUp in DemoServiceTest resets the service before each test, so every list read here starts
// empty.
class DemoControlTest : public DemoServiceTest {};

// Two parts are uploaded. The logfile part has no Content-Type header and the note part has no
// filename, so each has one JSON null in the expected record.
TEST_F(DemoControlTest, LogUploadIsKeptPartByPart) {
  // Content with CR LF, a bare LF at the end and a line that looks like a delimiter of another form.
  const std::string log = "line one\r\nline two\n--XyZ-not-quite\n\x01\xff binary\n";
  // The CRLF in front of "--XyZ" belongs to the delimiter and not to the content. The first part's
  // bytes are therefore exactly `log`, which ends in its own bare LF.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"logfile\"; filename=\"vm.log\"\r\n"
      "\r\n" +
      log +
      "\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "hello\r\n--XyZ--\r\n";
  const std::string content_type = "multipart/form-data; boundary=XyZ";
  const auto upload = fetch(api(std::string("logfile.php?") + kDemoSession),
                            FetchOptions{{"Content-Type: " + content_type}, body, {}, {}});
  EXPECT_EQ(upload.status, 200);

  // Exactly one record, because the reset in SetUp cleared earlier uploads. The query is recorded
  // without the leading '?'.
  const auto logs = get_json(url("__control/logfiles"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].at("query"), kDemoSession);
  EXPECT_EQ(logs[0].at("content_type"), content_type);
  // The parts are listed in the order they appear in the body. Their contents are compared as
  // base64, so the CR, 0x01 and 0xff bytes in `log` are checked exactly.
  const json expected_parts = {
      {{"name", "logfile"},
       {"filename", "vm.log"},
       {"content_type", nullptr},
       {"content_base64", base64(log)}},
      {{"name", "note"},
       {"filename", nullptr},
       {"content_type", "text/plain; charset=utf-8"},
       {"content_base64", base64("hello")}},
  };
  EXPECT_EQ(logs[0].at("parts"), expected_parts);
  // The upload also appears in the request log. Its body_size is the size of the whole multipart
  // body, not of any part.
  const auto requests = get_json(url("__control/requests"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), "POST");
  EXPECT_EQ(requests[0].at("body_size"), body.size());
  EXPECT_EQ(requests[0].at("headers").at("Content-Type"), content_type);

  // An empty frame and a refused session are kept too; the refusal is the service's JSON answer.
  const std::string empty =
      "--b\r\nContent-Disposition: form-data; name=\"logfile\"; filename=\"vm.log\"\r\n\r\n\r\n--b--\r\n";
  // The frame is empty because nothing stands between the part's blank header line and "\r\n--b".
  // The wrong session still gets status 200, with the refusal carried in the JSON body.
  const auto refused = fetch(api("logfile.php?vl=wrong&user=1001"),
                             FetchOptions{{"Content-Type: multipart/form-data; boundary=b"}, empty, {}, {}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(json::parse(refused.body), (json{{"status", "invalid"}, {"code", "unauthorized"}}));
  const auto after = get_json(url("__control/logfiles"));
  // The new record is appended after the first, at index 1. Its empty content encodes to "".
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].at("parts").at(0).at("content_base64"), "");
}

// The log holds exactly two entries, so the earlier control call that reads it is not itself
// recorded.
TEST_F(DemoControlTest, RequestLogRecordsEveryRequestButControlOnes) {
  // Giving a body makes this a POST. It is logged even though the path answers 404.
  EXPECT_EQ(fetch(api("nothing.php?a=1"), FetchOptions{{"X-Probe: yes"}, std::string("abc"), {}, {}}).status,
            404);
  EXPECT_EQ(fetch(url("")).status, 200);
  const auto log = get_json(url("__control/requests"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("method"), "POST");
  EXPECT_EQ(log[0].at("path"), "/fernhub/api/1.0/nothing.php");
  EXPECT_EQ(log[0].at("query"), "a=1");
  EXPECT_EQ(log[0].at("headers").at("X-Probe"), "yes");
  // The headers map holds what the client sent; REMOTE_ADDR is not among them.
  EXPECT_FALSE(log[0].at("headers").contains("REMOTE_ADDR"));
  // 3 is the length of "abc".
  EXPECT_EQ(log[0].at("body_size"), 3);
  EXPECT_EQ(log[1].at("path"), "/");
  EXPECT_EQ(log[1].at("query"), "");

  // One reset empties both the request log and the upload log.
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  EXPECT_EQ(get_json(url("__control/requests")), json::array());
  EXPECT_EQ(get_json(url("__control/logfiles")), json::array());
}

TEST_F(DemoControlTest, EndpointOverrideReplacesTheReplyUntilCleared) {
  const auto libs = api(std::string("libs.php?u=1001&") + kDemoSession);
  ASSERT_EQ(post_json(url("__control/endpoint"),
                      R"({"path": "libs.php", "status": 503, "body": "down", "content_type": "text/plain"})")
                .status,
            200);
  const auto down = fetch(libs);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "down");
  EXPECT_EQ(down.header("content-type"), "text/plain");
  // Only that endpoint.
  EXPECT_EQ(fetch(api("login.php?u=demo%40valdrin.test&p=demo")).status, 200);

  ASSERT_EQ(post_json(url("__control/endpoint"), R"({"path": "/", "body": "not json"})").status, 200);
  EXPECT_EQ(fetch(url("")).body, "not json");

  // After "clear", the demo data answers again, and it has three libraries.
  ASSERT_EQ(post_json(url("__control/endpoint"), R"({"path": "libs.php", "clear": true})").status, 200);
  const auto back = fetch(libs);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(json::parse(back.body).at("libs").size(), 3u);
}

// The 1 s read time-out ends the held request. Other paths keep answering, and after the reset the
// root answers again within 5 s.
TEST_F(DemoControlTest, NeverAnswerHoldsThePathUntilReset) {
  ASSERT_EQ(post_json(url("__control/never_answer"), R"({"path": "/"})").status, 200);
  const auto silent = fetch(url(""), FetchOptions{{}, {}, std::chrono::seconds(1), {}});
  EXPECT_TRUE(silent.timed_out);
  EXPECT_EQ(fetch(api("login.php?u=demo%40valdrin.test&p=demo")).status, 200);
  // The held request was logged when it arrived.
  EXPECT_EQ(get_json(url("__control/requests")).at(0).at("path"), "/");

  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  EXPECT_EQ(fetch(url(""), FetchOptions{{}, {}, std::chrono::seconds(5), {}}).status, 200);
}

// Each call is refused: a body that is not JSON, faults without "file", a status of 99, an
// endpoint without "path", never_answer given an array, an unknown control name, and a GET to
// reset.
TEST_F(DemoControlTest, MalformedControlRequestsAreRefused) {
  EXPECT_EQ(post_json(url("__control/faults"), "not json").status, 400);
  EXPECT_EQ(post_json(url("__control/faults"), R"({"close_after": 1})").status, 400);
  EXPECT_EQ(post_json(url("__control/faults"), R"({"file": "x", "status": 99})").status, 400);
  EXPECT_EQ(post_json(url("__control/endpoint"), R"({"status": 500})").status, 400);
  EXPECT_EQ(post_json(url("__control/never_answer"), "[]").status, 400);
  EXPECT_EQ(post_json(url("__control/unknown"), "{}").status, 404);
  EXPECT_EQ(fetch(url("__control/reset")).status, 404);  // reset is a POST
}

}  // namespace
}  // namespace vm::testing
