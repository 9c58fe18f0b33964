// Reading a request's head as libmicrohttpd parsed it, in one pass over its lines, for the guard
// and the head's bounds; the browser mode's server and the guard's fuzz target both read it here.

#include "platform/http/request_head.hpp"

#include <microhttpd.h>

#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"

namespace vm {
namespace {

// Gathered while the library walks the head's lines; `count` counts every line, of any name, for
// the bound on lines.
struct HeadLines {
  ReceivedHead head;
  size_t count = 0;
  bool key_seen = false;
};

MHD_Result note_line(void* self, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                     size_t value_size) {
  auto& lines = *static_cast<HeadLines*>(self);
  const std::string_view name(key, key_size);
  // A line with no value reads as empty text.
  const std::string_view text(value ? value : "", value ? value_size : 0);
  ++lines.count;
  if (equals_ignoring_case(name, "Host")) {
    lines.head.guarded.hosts.push_back(text);
  } else if (equals_ignoring_case(name, "Origin")) {
    lines.head.guarded.origins.push_back(text);
  } else if (equals_ignoring_case(name, "X-Valdrin-Key")) {
    // Only the first X-Valdrin-Key line is kept, even when its value is empty; later ones are
    // ignored.
    if (!std::exchange(lines.key_seen, true)) lines.head.guarded.key_header = text;
  } else if (equals_ignoring_case(name, "Content-Length")) {
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // Kept only when the whole value is unsigned decimal digits that fit: "12" gives 12, while
    // "12abc", "-1" or an empty value leave `content_length` as it was.
    if (error == std::errc() && end == text.data() + text.size()) lines.head.content_length = length;
  }
  return MHD_YES;
}

}  // namespace

ReceivedHead read_head(MHD_Connection* connection, std::string_view url) {
  HeadLines lines;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &note_line, &lines);
  const auto* size = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  // A head whose size the library cannot report counts as too large.
  lines.head.too_large = lines.count > most_head_lines || !size || size->header_size > largest_head;
  lines.head.guarded.path = url;
  lines.head.guarded.key_parameter = query_value(connection, "key");
  return std::move(lines.head);
}

// Answers an empty view both when the parameter is absent and when it has no value, so the two
// cannot be told apart.
std::string_view query_value(MHD_Connection* connection, const char* name) {
  const char* value = nullptr;
  size_t size = 0;
  if (MHD_lookup_connection_value_n(connection, MHD_GET_ARGUMENT_KIND, name, std::strlen(name), &value,
                                    &size) != MHD_YES ||
      !value)
    return {};
  return {value, size};
}

}  // namespace vm
