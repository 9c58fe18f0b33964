// The one GET path of the API client and the JSON reading of its replies.

#include "api/api_request.hpp"

#include <fmt/format.h>

#include "json/outside_json.hpp"

namespace vm {

Result<HttpResponse> api_send(const ApiState& api, const std::string& url, const BodyLimit& limit) {
  HttpRequest request;
  request.url = url;
  request.want_body = [](const HttpHead& head) { return !is_refused_status(head.status); };
  request.body_limit = limit;
  auto response = send_request(*api.http_client, request);
  if (!response) return fail("fernhub api error: {}", response.error());
  if (is_refused_status(response->head.status))
    return fail("fernhub api error: {}", describe_status(response->head.status));
  return response;
}

Result<nlohmann::json> api_get_json(const ApiState& api, const std::string& url) {
  auto response = api_send(api, url, api_reply_limit);
  if (!response) return std::move(response).take_error();
  auto parsed = parse_outside_json(response->body);
  if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::move(*value);
  const JsonFault& fault = std::get<JsonFault>(parsed);
  // The parser's own message quotes the bytes it stopped at, which may be a secret.
  if (fault.kind == JsonFault::Kind::syntax)
    return fail("fernhub api error: error decoding response body: not valid JSON at byte {}", fault.byte);
  return fail("fernhub api error: error decoding response body: {}", fault.reason);
}

}  // namespace vm
