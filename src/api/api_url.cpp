// Address building with curl's URL parser for the absolute-URL check and our own serializer for
// the query, so every byte of a value travels exactly as the service expects it.

#include "api/api_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace vm {
namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

void append_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_urlencode(key);
  query += '=';
  query += form_urlencode(value);
}

// Inserts the encoded pairs into the query of an address that is already well formed.
std::string with_pairs(std::string_view url, const QueryPairs& pairs) {
  const size_t fragment = std::min(url.find('#'), url.size());
  const std::string_view before = url.substr(0, fragment);
  const size_t mark = before.find('?');
  std::string query = mark == std::string_view::npos ? std::string() : std::string(before.substr(mark + 1));
  for (const auto& [key, value] : pairs) append_pair(query, key, value);
  std::string out(before.substr(0, mark));
  if (mark != std::string_view::npos || !pairs.empty()) out += '?' + query;
  out += url.substr(fragment);
  return out;
}

}  // namespace

std::string form_urlencode(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0x0F];
    }
  }
  return out;
}

Result<std::string> api_url(std::string_view base_url, std::string_view path, const QueryPairs& pairs) {
  const std::string text = std::string(base_url) + std::string(path);
  const std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  if (!url) return fail("fernhub api error: {}", curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
    return fail("fernhub api error: {}", curl_url_strerror(code));
  char* raw = nullptr;
  if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); code != CURLUE_OK)
    return fail("fernhub api error: {}", curl_url_strerror(code));
  const std::unique_ptr<char, TextFree> parsed(raw);
  return with_pairs(parsed.get(), pairs);
}

std::string add_auth_pairs(const std::string& url, const ApiAuth& auth) {
  return with_pairs(url, {{"vl", auth.secret}, {"user", std::to_string(auth.user_id)}});
}

}  // namespace vm
