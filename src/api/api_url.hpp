// Request addresses of the maker's web service: the base address, an endpoint path and ordered
// query pairs, form-urlencoded; the session pairs always come last.
#pragma once

#include <string>
#include <string_view>

#include "api/api_auth.hpp"
#include "base/result.hpp"
#include "http/url.hpp"

namespace vm {

// `base_url` + `path` (plain concatenation), parsed as an absolute URL, with `pairs` appended to
// its query in order. A parse failure answers "fernhub api error: {}".
Result<std::string> api_url(std::string_view base_url, std::string_view path, const QueryPairs& pairs);

// Appends `vl` = secret and `user` = userId after the pairs already in `url`'s query.
std::string add_auth_pairs(const std::string& url, const ApiAuth& auth);

}  // namespace vm
