// The connectivity check reads only the response head: any status means the site is there.

#include "api/connectivity.hpp"

#include "api/api_url.hpp"
#include "http/request.hpp"

namespace vm {

Result<bool> api_is_online(const ApiState& api) { return check_online(api, online_check_timeout); }

Result<bool> check_online(const ApiState& api, std::chrono::milliseconds timeout) {
  const auto url = api_url(api.site_root, "", {});
  if (!url) return Error{url.error()};
  HttpRequest request;
  request.url = *url;
  request.timeout = timeout;
  request.want_body = [](const HttpHead&) { return false; };
  return send_request(*api.http_client, request).ok();
}

}  // namespace vm
