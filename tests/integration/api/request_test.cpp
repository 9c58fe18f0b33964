// The request layer on its own: redirects, streamed bodies, the head-only stop, the body bound,
// the read time-out and the cancel check that the download pipeline relies on.

#include "http/request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "canned_server.hpp"

namespace vm {
namespace {

using namespace std::chrono_literals;
using testing::canned_reply;
using testing::CannedServer;

// The hop's own body `skip` is discarded; head, body and `body_read` all come from the target.
TEST(Request, FollowsRedirectsAndReportsTheFinalHead) {
  CannedServer target(canned_reply(200, "text/plain; charset=utf-8", "final"));
  CannedServer hop("HTTP/1.1 302 Found\r\nLocation: " + target.url() + "x\r\nContent-Length: 4\r\n\r\nskip");
  HttpClient client({});
  const auto response = send_request(client, {.url = hop.url()});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(response->body, "final");
  EXPECT_EQ(response->head.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(response->body_read);
}

// `want_body` is offered one head per exchange, the final one, never the heads of hops it passed
// through.
TEST(Request, OnlyTheHeadThatEndsTheExchangeIsOffered) {
  CannedServer target(canned_reply(200, "text/plain", "final"));
  // Every 3xx with a non-empty Location is followed, whatever its code; one with an empty Location
  // is the answer, body and all.
  struct Case {
    std::string hop;
    long status;
  } cases[] = {
      {"300 Multiple Choices\r\nLocation: " + target.url(), 200},
      {"304 Not Modified\r\nLocation: " + target.url(), 200},
      {"305 Use Proxy\r\nLocation: " + target.url(), 200},
      {"307 Temporary Redirect\r\nLocation: " + target.url(), 200},
      {"399 Odd\r\nLocation: " + target.url(), 200},
      {"302 Found\r\nLocation: ", 302},
  };
  HttpClient client({});
  for (const auto& c : cases) {
    // Each hop announces an empty body, so only the head decides whether it is followed.
    CannedServer hop("HTTP/1.1 " + c.hop + "\r\nContent-Length: 0\r\n\r\n");
    std::vector<long> offered;
    const auto response = send_request(client, {.url = hop.url(), .want_body = [&](const HttpHead& head) {
                                                  offered.push_back(head.status);
                                                  return true;
                                                }});
    ASSERT_TRUE(response) << c.hop << ": " << response.error();
    EXPECT_EQ(response->head.status, c.status) << c.hop;
    EXPECT_EQ(offered, std::vector<long>{c.status}) << c.hop;
  }
}

// The trailer arrives after the chunks; it is neither merged into the head nor made the occasion
// for a second `want_body` call.
TEST(Request, TrailersOfAChunkedBodyAreNotPartOfTheHead) {
  CannedServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Digest\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-Digest: abc\r\n\r\n");
  HttpClient client({});
  int heads_seen = 0;
  const auto response = send_request(client, {.url = server.url(), .want_body = [&](const HttpHead&) {
                                                ++heads_seen;
                                                return true;
                                              }});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(heads_seen, 1);
  EXPECT_FALSE(response->head.header("x-digest"));
}

// With `on_body` set, chunks go to the receiver and `response->body` stays empty; a receiver
// returning false ends the exchange with an error.
TEST(Request, StreamsTheBodyAndStopsWhenTheReceiverSaysSo) {
  const std::string body(200000, 'q');
  CannedServer server(canned_reply(200, "application/octet-stream", body));
  HttpClient client({});
  std::string received;
  auto response = send_request(client, {.url = server.url(), .on_body = [&](std::string_view chunk) {
                                          received.append(chunk);
                                          return true;
                                        }});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(received, body);
  EXPECT_TRUE(response->body.empty());

  response = send_request(client, {.url = server.url(), .on_body = [](std::string_view) { return false; }});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "the body receiver stopped the transfer");
}

// With a bound of 10, a body of exactly 10 bytes passes and one of 11 is refused, whether the
// length is announced in Content-Length or only counted on arrival. An announced 4 GiB is refused
// from the head alone, since the server sends only 10 bytes. Each case runs both buffered and
// streamed.
TEST(Request, ABoundedBodyIsRefusedByItsAnnouncedOrItsArrivedLength) {
  const std::string ten(10, 't');
  const std::string unannounced = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool refused;
  } cases[] = {
      {"announced at the bound", canned_reply(200, "text/plain", ten), false},
      {"arrived at the bound", unannounced + ten, false},
      {"announced past the bound", canned_reply(200, "text/plain", ten + "!"), true},
      {"arrived past the bound", unannounced + ten + "!", true},
      // The whole body is not sent, so the refusal cannot have waited for it.
      {"announced far past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n" + ten, true},
  };
  HttpClient client({});
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", in memory"));
      CannedServer server(c.reply);
      std::string received;
      // The label names the body in the refusal: "the note is larger than 10 bytes".
      HttpRequest request{.url = server.url(), .body_limit = BodyLimit{10, "the note"}};
      if (streamed)
        request.on_body = [&](std::string_view chunk) {
          received.append(chunk);
          return true;
        };
      const auto response = send_request(client, request);
      if (c.refused) {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "the note is larger than 10 bytes");
      } else {
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(streamed ? received : response->body, ten);
      }
      // Even when the body is refused, the receiver never holds more than the bound.
      EXPECT_LE(received.size(), 10u);
    }
  }
  // A body that is not wanted is not measured: its head is the answer.
  CannedServer refused("HTTP/1.1 404 Not Found\r\nContent-Length: 4294967296\r\n\r\n");
  const auto response = send_request(client, {.url = refused.url(),
                                              .want_body = [](const HttpHead&) { return false; },
                                              .body_limit = BodyLimit{10, "the note"}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 404);
  EXPECT_EQ(response->head.content_length(), 4294967296u);
}

TEST(Request, TheReadTimeOutAndTheCancelCheckEndASilentExchange) {
  // The empty reply means the server never answers, so only a timer or the cancel check can end
  // the wait.
  CannedServer silent("");
  HttpClient slow_reader({.read_timeout = 200ms, .extra_ca_file = ""});
  auto response = send_request(slow_reader, {.url = silent.url()});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "operation timed out: no data for 200 ms");

  HttpClient client({});
  std::atomic<int> polls = 0;
  // The predicate is polled while waiting; it first returns true on its fourth call, which ends
  // the exchange as "cancelled".
  response = send_request(client, {.url = silent.url(), .cancelled = [&] { return ++polls > 3; }});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "cancelled");

  // The overall timeout's error must not repeat the request address.
  response = send_request(client, {.url = silent.url(), .timeout = 200ms});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
  EXPECT_EQ(response.error().find(silent.url()), std::string::npos) << response.error();
}

// The class word follows the hundreds digit; codes with no known reason get a placeholder instead.
TEST(Request, DescribesStatusesWithTheirReasons) {
  EXPECT_EQ(describe_status(404), "HTTP status client error (404 Not Found)");
  EXPECT_EQ(describe_status(503), "HTTP status server error (503 Service Unavailable)");
  EXPECT_EQ(describe_status(599), "HTTP status server error (599 <unknown status code>)");
}

}  // namespace
}  // namespace vm
