// The base and the path are joined as plain text before parsing, as the service's addresses are
// written; the session pairs go on after everything else so the service finds them last.

#include "api/api_url.hpp"

namespace vm {

Result<std::string> api_url(std::string_view base_url, std::string_view path, const QueryPairs& pairs) {
  auto parsed = parse_absolute_url(std::string(base_url) + std::string(path));
  if (!parsed) return fail("fernhub api error: {}", parsed.error());
  return with_query_pairs(*parsed, pairs);
}

std::string add_auth_pairs(const std::string& url, const ApiAuth& auth) {
  return with_query_pairs(url, {{"vl", auth.secret}, {"user", std::to_string(auth.user_id)}});
}

}  // namespace vm
