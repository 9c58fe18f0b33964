// One HTTP(S) request with libcurl, answering status, headers, body and curl's result code, so a
// test can tell a cut connection or a time-out from a served error status.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vm::testing {

// Tests fill this positionally as {headers, post_body, read_timeout, ca_file}, so the order of the
// fields matters.
struct FetchOptions {
  std::vector<std::string> headers;  // "Name: value"
  // When set, curl sends a POST with exactly these bytes; when empty, the request is a GET.
  std::optional<std::string> post_body;
  // No byte arriving for this long ends the request; `timed_out` tells.
  std::optional<std::chrono::milliseconds> read_timeout;
  std::string ca_file;  // when set, the only CA trusted for https
};

struct FetchResult {
  // Set to curl's failure code, such as CURLE_PARTIAL_FILE, when the transfer breaks. The status
  // may still be a served status.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  // A header that repeats keeps only its last value, since each line overwrites the entry.
  std::map<std::string, std::string> headers;  // names in lower case
  bool timed_out = false;                      // the read time-out struck
  // Updated by the body callback; the read time-out is measured from it.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();

  // An absent header answers "", which tests use to check for absence.
  std::string header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Performs one request on a fresh handle and answers whatever arrived. A failure is only reported
// in `code`; nothing is thrown.
inline FetchResult fetch(const std::string& url, const FetchOptions& options = {}) {
  FetchResult result;
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, &curl_slist_free_all);
  // curl_slist_append answers the new head of the list. The list is released first, so the
  // unique_ptr never frees the list that is being extended.
  for (const auto& h : options.headers)
    header_list.reset(curl_slist_append(header_list.release(), h.c_str()));

  // The unary + turns each captureless lambda into a plain function pointer, as the variadic
  // curl_easy_setopt needs. Returning size*count tells curl that every byte was taken.
  const auto on_body = +[](char* data, size_t size, size_t count, void* user) {
    auto* result = static_cast<FetchResult*>(user);
    result->body.append(data, size * count);
    result->last_data = std::chrono::steady_clock::now();
    return size * count;
  };
  const auto on_header = +[](char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n ") + 1);
      static_cast<FetchResult*>(user)->headers[name] = value;
    }
    return size * count;
  };
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // "*" turns off any proxy set in the environment, so loopback requests go straight to the
  // service.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  if (options.post_body) {
    // The post bytes are not copied, so the body string must outlive the perform call below; it
    // does, being held by `options`. The explicit size also counts any NUL bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, options.post_body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(options.post_body->size()));
  }
  // libcurl's own low-speed limit averages over several seconds; this is a plain read time-out.
  struct Watch {
    FetchResult* result;
    std::chrono::milliseconds limit;
  } watch{&result, options.read_timeout.value_or(std::chrono::milliseconds(0))};
  // curl calls this periodically even while no data arrives. Returning 1 aborts the transfer once
  // `limit` has passed since the last body byte.
  const auto on_progress = +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    auto* w = static_cast<Watch*>(user);
    if (std::chrono::steady_clock::now() - w->result->last_data < w->limit) return 0;
    w->result->timed_out = true;
    return 1;
  };
  if (options.read_timeout) {
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &watch);
  }
  if (!options.ca_file.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file.c_str());
    // Clearing CAPATH leaves the CA file as the only trusted source.
    curl_easy_setopt(curl.get(), CURLOPT_CAPATH, nullptr);
  }
  // The clock is restarted here, so setup time before the transfer does not count toward the read
  // time-out.
  result.last_data = std::chrono::steady_clock::now();
  result.code = curl_easy_perform(curl.get());
  // The status is read even when the transfer failed, so a cut body still reports the 200 that was
  // sent.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

inline FetchResult post_json(const std::string& url, const std::string& json) {
  return fetch(url, FetchOptions{{"Content-Type: application/json"}, json, std::nullopt, {}});
}

}  // namespace vm::testing
