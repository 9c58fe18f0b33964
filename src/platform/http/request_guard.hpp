// What keeps other pages and other programs out of the loopback bridge: the start key, and the
// Host and Origin a request must carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vm {

// 32 bytes from the system's random generator, as 64 lower-case hexadecimal digits.
Result<std::string> draw_bridge_key();

// Compares in time that does not depend on where the texts differ.
bool same_key(std::string_view expected, std::string_view given);

// What the guard reads of one request's head, as the server parsed it.
struct RequestHead {
  std::string_view path;                  // decoded, without the query
  std::vector<std::string_view> hosts;    // the value of each Host line
  std::vector<std::string_view> origins;  // the value of each Origin line
  std::string_view key_header;            // the first X-Valdrin-Key line's value
  std::string_view key_parameter;         // the first `key` query parameter
};

class RequestGuard {
 public:
  RequestGuard(std::string key, uint16_t port);

  // A page of another site, or a name that a rebinding DNS points here, fails these.
  bool host_and_origin_allowed(std::string_view host, const std::optional<std::string_view>& origin) const;
  bool key_allowed(std::string_view given) const { return same_key(key_, given); }

  // The whole rule for one request: one Host and at most one Origin, both this server's own, and
  // the key on every route of the bridge itself (those under "/__").
  bool allows(const RequestHead& request) const;

  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::string host_;    // 127.0.0.1:<port>
  std::string origin_;  // http://127.0.0.1:<port>
};

}  // namespace vm
