// One HTTP exchange over a client's shared connections: GET or POST with headers, redirects
// followed, TLS verified, the body read whole, streamed to a receiver, or left unread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "http/http_client.hpp"

namespace vm {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The head of the final response (after the redirects that were followed).
struct HttpHead {
  long status = 0;
  HttpHeaders headers;  // in arrival order, names as the server wrote them

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced body size: none without a Content-Length of decimal digits only.
  std::optional<std::uint64_t> content_length() const;
};

// The most a body held in memory may hold, and what the refusal calls it: "the update manifest"
// gives "the update manifest is larger than 1 MiB". The name is owned, so a limit built from a
// passing string stays whole for as long as the request that holds it.
struct BodyLimit {
  std::uint64_t bytes = 0;
  std::string subject = {};
};

struct HttpResponse {
  HttpHead head;
  std::string body;        // empty when the body was streamed or not read
  bool body_read = false;  // false when the exchange stopped after the head
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url = {};
  std::vector<std::string> headers = {};  // "Name: value" lines
  std::string body = {};                  // sent with POST

  // Bounds the whole exchange: connection, redirects, head and whatever body is read.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;

  // Asked once the final head has arrived; answering false ends the exchange there, without
  // reading the body, and the response is still answered. Unset means the body is wanted.
  std::function<bool(const HttpHead&)> want_body = nullptr;

  // When set, body bytes go here as they arrive instead of into `HttpResponse::body`;
  // answering false stops the transfer (the receiver keeps its own reason).
  std::function<bool(std::string_view chunk)> on_body = nullptr;

  // Bounds the body that is read, whether into `HttpResponse::body` or through `on_body`: a body
  // that `want_body` accepts is refused when its Content-Length is past the bound, before any of
  // it is read, or as soon as what arrived passes it. Every body held in memory has one; a body
  // streamed to disk has none.
  std::optional<BodyLimit> body_limit = std::nullopt;

  // Polled while the transfer runs (at least every second); true stops it with "cancelled".
  std::function<bool()> cancelled = nullptr;
};

// Sends one request with `client`'s settings. A transport failure, a time-out, a stop by the
// receiver, a body past its limit or a cancel answers a one-line description that never holds
// the request address.
Result<HttpResponse> send_request(const HttpClient& client, const HttpRequest& request);

// "404 Not Found": the status and its standard reason phrase.
std::string status_text(long status);

// "HTTP status client error (404 Not Found)" and the like, for a refused status.
std::string describe_status(long status);

}  // namespace vm
