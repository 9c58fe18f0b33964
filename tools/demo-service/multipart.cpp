// A multipart/form-data body (RFC 7578) taken apart byte for byte.
// Part contents are never altered: only the CRLF that belongs to the next delimiter is removed.
#include "multipart.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace vm::demo {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips spaces and tabs from both ends; an all-blank input becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of parameter `key` in a header value like `form-data; name="x"; filename="y"`.
std::optional<std::string> header_parameter(std::string_view value, std::string_view key) {
  // Parameters begin after the first ';', so the leading media type or "form-data" is never
  // matched as a key.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = trim(value.substr(pos + 1));
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto name = lower(trim(rest.substr(0, eq)));
    rest = trim(rest.substr(eq + 1));
    std::string parsed;
    std::size_t used = 0;
    // A quoted value runs to the next unescaped quote, and a backslash keeps the character after
    // it: a quoted a\"b yields a"b. Without a closing quote the value runs to the end.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        parsed.push_back(rest[i]);
      }
      // used points just past the closing quote, or at the end when there is none.
      used = std::min(i + 1, rest.size());
    } else {
      used = std::min(rest.find(';'), rest.size());
      parsed = std::string(trim(rest.substr(0, used)));
    }
    if (name == key) return parsed;
    // The next ';' is searched only after the value, so a ';' inside quotes never starts a
    // parameter. Its position in rest is then turned back into an offset in value for the loop.
    const auto next = rest.find(';', used);
    if (next == std::string_view::npos) return std::nullopt;
    pos = static_cast<std::size_t>(rest.data() + next - value.data());
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body) {
  // Only the media type before any ';' is compared, ignoring case, so "Multipart/Form-Data;
  // boundary=x" is accepted.
  if (lower(trim(content_type.substr(0, content_type.find(';')))) != "multipart/form-data") {
    return fail("not multipart/form-data: {}", content_type);
  }
  const auto boundary = header_parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return fail("no boundary in {}", content_type);
  // boundary=abc gives the delimiter "--abc"; the closing delimiter is then "--abc--".
  const std::string delimiter = "--" + *boundary;

  std::vector<FormPart> parts;
  // Anything before the first delimiter is skipped.
  auto pos = body.find(delimiter);
  if (pos == std::string_view::npos) return fail("no opening delimiter");
  pos += delimiter.size();
  while (true) {
    // Two dashes right after a delimiter mark the closing one, and whatever follows is ignored.
    // Opening and closing with nothing between gives an empty vector.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return fail("delimiter not followed by CRLF at byte {}", pos);
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return fail("part headers not closed");
    FormPart part;
    bool has_disposition = false;
    std::string_view headers = body.substr(pos, head_end - pos);
    while (!headers.empty()) {
      const auto eol = std::min(headers.find("\r\n"), headers.size());
      const auto line = headers.substr(0, eol);
      // The last header line has no CRLF of its own; clamping keeps remove_prefix inside the view.
      headers.remove_prefix(std::min(eol + 2, headers.size()));
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return fail("bad part header line");
      const auto name = lower(trim(line.substr(0, colon)));
      const auto value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        has_disposition = true;
        // A disposition without a name gives an empty name. A second Content-Disposition line
        // overwrites the first.
        part.name = header_parameter(value, "name").value_or("");
        part.filename = header_parameter(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) return fail("part without Content-Disposition");
    const auto content_start = head_end + 4;
    // The CRLF before the next delimiter belongs to that delimiter. So content "hi" followed by
    // CRLF and "--abc" yields exactly "hi".
    const auto next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) return fail("part not closed by a delimiter");
    part.content = std::string(body.substr(content_start, next - content_start));
    parts.push_back(std::move(part));
    // Skips the CRLF and the delimiter, leaving pos on either "--" or the CRLF that opens the next
    // part.
    pos = next + 2 + delimiter.size();
  }
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four padded characters per three input bytes, then a NUL. Five bytes
  // need 4*((5+2)/3) = 8 characters plus the NUL, and resizing to the returned 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace vm::demo
