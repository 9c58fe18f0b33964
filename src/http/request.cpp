// One libcurl easy transfer per request, joined to the client's share so connections, DNS
// answers and TLS sessions are reused. Failure texts are stripped of the request address.

#include "http/request.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "http/curl_handle.hpp"

namespace vm {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A body read into memory, kept in pieces until it is whole: one string that grows is copied at
// each doubling, so a body refused at its bound would have cost several times the bound.
class PiecedBody {
 public:
  void append(std::string_view chunk) {
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < chunk.size()) {
      // Small replies stay in one small piece; large ones go in pieces of up to 1 MiB.
      constexpr std::size_t smallest = 16 * 1024, largest = 1024 * 1024;
      pieces_.emplace_back().reserve(std::max(chunk.size(), std::clamp(size_, smallest, largest)));
    }
    pieces_.back().append(chunk);
    size_ += chunk.size();
  }
  void clear() {
    pieces_.clear();
    size_ = 0;
  }
  std::string join() && {
    if (pieces_.size() == 1) return std::move(pieces_.front());
    std::string whole;
    whole.reserve(size_);
    for (auto& piece : pieces_) {
      whole += piece;
      piece = std::string();
    }
    return whole;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

// Everything one transfer's callbacks share.
struct Transfer {
  const HttpClient* client = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  PiecedBody body;

  bool location_seen = false;  // a non-empty one, in the current header block
  bool head_final = false;     // the answer's own head has ended; later lines are trailers
  bool stopped_after_head = false;
  bool receiver_stopped = false;
  bool too_large = false;
  std::uint64_t body_size = 0;  // bytes of the final answer's body so far
  bool cancelled = false;
  bool read_timed_out = false;

  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// curl follows every 3xx that carries a non-empty Location, whatever the code.
bool is_followed_redirect(long status) { return status >= 300 && status <= 399; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  HttpHead& head = t.response.head;

  if (line.starts_with("HTTP/")) {
    // A new response: a redirect or an interim answer came before it.
    head.headers.clear();
    t.location_seen = false;
    t.head_final = false;
    t.body_size = 0;
    t.body.clear();
    const auto space = line.find(' ');
    head.status = 0;
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        head.status = head.status * 10 + (line[i] - '0');
    }
    return length;
  }
  // Trailers of a chunked body come through here too; they are not part of the head.
  if (t.head_final) return length;
  if (trim_ows(line).empty()) {
    if (head.status / 100 == 1) return length;
    if (t.location_seen && is_followed_redirect(head.status)) return length;
    t.head_final = true;
    if (t.request->want_body && !t.request->want_body(head)) {
      t.stopped_after_head = true;
      return 0;  // ends the transfer; the head is the answer
    }
    const auto& limit = t.request->body_limit;
    if (const auto announced = head.content_length(); limit && announced && *announced > limit->bytes) {
      t.too_large = true;
      return 0;
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view name = trim_ows(line.substr(0, colon));
  const std::string_view value = trim_ows(line.substr(colon + 1));
  if (equals_ignoring_case(name, "location") && !value.empty()) t.location_seen = true;
  head.headers.emplace_back(std::string(name), std::string(value));
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.body_size += length;
  if (t.request->body_limit && t.body_size > t.request->body_limit->bytes) {
    t.too_large = true;
    return 0;
  }
  if (t.request->on_body) {
    if (!t.request->on_body(std::string_view(data, length))) {
      t.receiver_stopped = true;
      return 0;
    }
    return length;
  }
  t.body.append(std::string_view(data, length));
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->cancelled && t.request->cancelled()) {
    t.cancelled = true;
    return 1;
  }
  // curl calls this many times a second while data flows; without a read time-out there is
  // nothing to time.
  const auto& limit = t.client->options().read_timeout;
  if (!limit) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (down_now != t.last_down || up_now != t.last_up) {
    t.last_down = down_now;
    t.last_up = up_now;
    t.last_activity = now;
    return 0;
  }
  if (now - t.last_activity > *limit) {
    t.read_timed_out = true;
    return 1;
  }
  return 0;
}

// "1 MiB" for the real bounds, bytes for the odd ones a test sets.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mebibyte = 1024 * 1024;
  return bytes % mebibyte == 0 ? fmt::format("{} MiB", bytes / mebibyte) : fmt::format("{} bytes", bytes);
}

// Adds the extra CA file's certificates to the store that already holds the system's.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Drops every word that looks like an address; if the text still holds the request's path or
// query, only curl's generic wording of the code is kept.
std::string without_address(std::string_view text, std::string_view url, CURLcode code) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = std::min(text.find(' ', i), text.size());
    const std::string_view word = text.substr(i, end - i);
    if (word.find("://") == std::string_view::npos) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    i = end + 1;
  }
  const auto scheme = url.find("://");
  const auto path = scheme == std::string_view::npos ? 0 : url.find('/', scheme + 3);
  if (path != std::string_view::npos) {
    const std::string_view tail = url.substr(path);
    const auto query = tail.find('?');
    const bool holds_tail = tail.size() > 1 && out.find(tail.substr(0, query)) != std::string::npos;
    const bool holds_query = query != std::string_view::npos && query + 1 < tail.size() &&
                             out.find(tail.substr(query + 1)) != std::string::npos;
    if (holds_tail || holds_query) return curl_easy_strerror(code);
  }
  if (out.empty()) return curl_easy_strerror(code);
  return out;
}

}  // namespace

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equals_ignoring_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::uint64_t> HttpHead::content_length() const {
  const auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

Result<HttpResponse> send_request(const HttpClient& client, const HttpRequest& request) {
  const CurlEasy easy(curl_easy_init());
  if (!easy) return fail("cannot start a transfer");
  CURL* e = easy.get();

  Transfer t;
  t.client = &client;
  t.request = &request;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(client.share()));
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, but never down from https to plain http: the sign-in reply, an upload's
  // body sent again or a file would then travel in the clear. A plain start may go either way.
  const bool secure_start = starts_with_ignoring_case(request.url, "https:");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure_start ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!client.options().extra_ca_file.empty()) {
    // A cached store would keep the extra certificates past this client's settings.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &client.options().extra_ca_file);
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // A streamed body arrives in pieces of this size: curl's 16 KiB default costs a large transfer
  // half its speed in calls and wake-ups.
  if (request.on_body) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

  curl_slist* raw_headers = nullptr;
  for (const auto& h : request.headers) raw_headers = curl_slist_append(raw_headers, h.c_str());
  if (request.method == "POST") {
    // A body goes at once; waiting for "100 Continue" only slows servers that never send it.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    return fail("unsupported request method {}", request.method);
  }
  const CurlHeaderList header_list(raw_headers);
  if (raw_headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, raw_headers);

  const CURLcode code = curl_easy_perform(e);
  if (code == CURLE_OK) {
    t.response.body = std::move(t.body).join();
    t.response.body_read = true;
    return std::move(t.response);
  }
  if (t.stopped_after_head) return std::move(t.response);
  if (t.too_large)
    return fail("{} is larger than {}", request.body_limit->subject, size_text(request.body_limit->bytes));
  if (t.cancelled) return fail("cancelled");
  if (t.receiver_stopped) return fail("the body receiver stopped the transfer");
  if (t.read_timed_out)
    return fail("operation timed out: no data for {} ms", client.options().read_timeout->count());
  const char* described = error_buffer[0] ? error_buffer.data() : curl_easy_strerror(code);
  return fail("{}", without_address(described, request.url, code));
}

std::string status_text(long status) {
  struct Reason {
    long status;
    const char* phrase;
  };
  static constexpr Reason reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto it = std::find_if(std::begin(reasons), std::end(reasons),
                               [status](const Reason& r) { return r.status == status; });
  const char* phrase = it != std::end(reasons) ? it->phrase : "<unknown status code>";
  return fmt::format("{} {}", status, phrase);
}

std::string describe_status(long status) {
  const char* kind = status >= 500   ? "server error"
                     : status >= 400 ? "client error"
                     : status >= 300 ? "redirection"
                     : status >= 200 ? "success"
                                     : "informational";
  return fmt::format("HTTP status {} ({})", kind, status_text(status));
}

}  // namespace vm
