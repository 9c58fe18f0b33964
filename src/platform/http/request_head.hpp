// What the loopback server reads of a request's head from libmicrohttpd: the guard's view of it,
// the head's bounds, and the query parameters that routes look up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http/request_guard.hpp"

struct MHD_Connection;

namespace vm {

constexpr size_t largest_head = 64 * 1024;
constexpr size_t most_head_lines = 100;
// Each connection's memory for its head, the head's records and the answer's head: twice the
// largest head. A head that outgrows it is refused by the library with 431 (414 while the request
// line alone has not ended), so an endless head costs no more than this.
constexpr size_t connection_memory = 2 * largest_head;

// The texts it holds point into the connection's memory and last as long as its request.
struct ReceivedHead {
  RequestHead guarded;
  // Past largest_head or most_head_lines, or of a size the library does not tell: the request is
  // refused before anything else reads its head.
  bool too_large = false;
  std::optional<uint64_t> content_length;
};

// Called from the access handler once the head is in, with the URL the handler was given (decoded,
// without the query).
ReceivedHead read_head(MHD_Connection* connection, std::string_view url);

// The first value of a query parameter, decoded; empty when there is none.
std::string_view query_value(MHD_Connection* connection, const char* name);

}  // namespace vm
