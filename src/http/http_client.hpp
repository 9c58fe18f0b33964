// One HTTP client: its settings and the connection cache its requests share.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vm {

struct HttpClientOptions {
  // A response during which no data arrives for this long fails; none means wait for ever.
  std::optional<std::chrono::milliseconds> read_timeout;
  // An extra CA bundle trusted besides the system's; empty for none.
  std::string extra_ca_file;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }
  // The libcurl share handle (connections, DNS, TLS sessions) that every request joins.
  void* share() const;

 private:
  HttpClientOptions options_;
  struct Share;
  std::unique_ptr<Share> share_;
};

}  // namespace vm
