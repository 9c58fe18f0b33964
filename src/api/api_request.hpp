// Sending one request to the maker's web service and reading its JSON reply; every failure is
// "fernhub api error: {}" with a description that never holds the address.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/api_state.hpp"
#include "base/result.hpp"
#include "http/request.hpp"

namespace vm {

// True for the statuses the service's requests refuse: 400 through 599.
constexpr bool is_refused_status(long status) { return status >= 400 && status <= 599; }

// The most a reply of the service is read to. Far above any real one: the largest, the library
// list, takes some hundred bytes to a KiB a library, so this would be a list of well over ten
// thousand; only a broken or hostile site sends more, and it must not fill the memory. A reply is
// held several times over while it is read, parsed and answered to the page (the body, the
// parser's copy of its longest text, the answer's text), so this bound also keeps eight replies
// at once within a GiB.
inline const BodyLimit api_reply_limit{16 * 1024 * 1024, "the reply"};

// One GET with the state's client and nothing added. A transport failure or a refused final
// status fails, the latter without its body being read; an accepted response comes with its
// whole body, which is refused past `limit` ("fernhub api error: the reply is larger than 16
// MiB").
Result<HttpResponse> api_send(const ApiState& api, const std::string& url, const BodyLimit& limit);

// `api_send` within `api_reply_limit`, then the body parsed as one JSON value of any kind.
Result<nlohmann::json> api_get_json(const ApiState& api, const std::string& url);

}  // namespace vm
