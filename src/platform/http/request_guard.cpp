// The bridge key and the Host/Origin rules of the loopback browser mode.
// Only the exact loopback address with the listening port is accepted, never a name.

#include "platform/http/request_guard.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vm {

Result<std::string> draw_bridge_key() {
  std::array<unsigned char, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot draw the bridge key: {}", std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  std::string key;
  key.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

bool same_key(std::string_view expected, std::string_view given) {
  // The length is no secret: every key has 64 digits.
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

RequestGuard::RequestGuard(std::string key, uint16_t port)
    : key_(std::move(key)),
      host_(fmt::format("127.0.0.1:{}", port)),
      origin_(fmt::format("http://127.0.0.1:{}", port)) {}

bool RequestGuard::host_and_origin_allowed(std::string_view host,
                                           const std::optional<std::string_view>& origin) const {
  if (host != host_) return false;
  return !origin || *origin == origin_;
}

bool RequestGuard::allows(const RequestHead& request) const {
  if (request.hosts.size() != 1 || request.origins.size() > 1) return false;
  std::optional<std::string_view> origin;
  if (!request.origins.empty()) origin = request.origins.front();
  if (!host_and_origin_allowed(request.hosts.front(), origin)) return false;
  // The page's own files hold no data.
  if (!request.path.starts_with("/__")) return true;
  return key_allowed(request.path == "/__asset" ? request.key_parameter : request.key_header);
}

}  // namespace vm
