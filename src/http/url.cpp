// libcurl's URL parser does the absolute-URL check; the query is serialized here so that every
// byte of a value travels exactly as the receiving service expects it.

#include "http/url.hpp"

#include <algorithm>

#include "http/curl_handle.hpp"

namespace vm {
namespace {

// Adds one encoded pair, putting '&' in front only when the query already holds something; for
// example, key "a b" and value "x&y" become "a+b=x%26y".
void append_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_urlencode(key);
  query += '=';
  query += form_urlencode(value);
}

}  // namespace

// The reserve covers the worst case, where every byte is escaped to three. Each byte is read as
// unsigned char, so a byte such as 0xE9 shifts to hex[14] and masks to hex[9], giving "%E9".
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

// With flags 0, libcurl refuses relative text. The URL is then read back from the handle, so the
// answer is libcurl's normalised form, and CurlText owns the returned buffer.
Result<std::string> parse_absolute_url(const std::string& text) {
  const CurlUrl url(curl_url());
  if (!url) return fail("{}", curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
    return fail("{}", curl_url_strerror(code));
  char* raw = nullptr;
  if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); code != CURLUE_OK)
    return fail("{}", curl_url_strerror(code));
  const CurlText parsed(raw);
  return std::string(parsed.get());
}

std::string with_query_pairs(std::string_view url, const QueryPairs& pairs) {
  // With no '#', find gives npos, which min clamps to the size, so the final substr appends
  // nothing.
  const size_t fragment = std::min(url.find('#'), url.size());
  const std::string_view before = url.substr(0, fragment);
  const size_t mark = before.find('?');
  // A query already in the URL is kept byte for byte and is not re-encoded.
  std::string query = mark == std::string_view::npos ? std::string() : std::string(before.substr(mark + 1));
  for (const auto& [key, value] : pairs) append_pair(query, key, value);
  std::string out(before.substr(0, mark));
  if (mark != std::string_view::npos || !pairs.empty()) out += '?' + query;
  out += url.substr(fragment);
  return out;
}

}  // namespace vm
