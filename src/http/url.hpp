// Building request addresses: an absolute URL checked and normalised by libcurl's parser, and
// query pairs appended in order with the form-urlencoded byte serializer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vm {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits and "*-._" stay,
// a space becomes "+", every other byte "%XX" with upper-case digits.
std::string form_urlencode(std::string_view bytes);

// `text` parsed as an absolute URL and written back as libcurl normalises it; a failure answers
// libcurl's description of what is wrong.
Result<std::string> parse_absolute_url(const std::string& text);

// Appends the encoded `pairs` to the query of `url`, after the pairs already there and before
// any fragment.
std::string with_query_pairs(std::string_view url, const QueryPairs& pairs);

}  // namespace vm
