// What every request to the maker's web service shares: its addresses and the HTTP client.
#pragma once

#include <memory>
#include <string>

#include "http/http_client.hpp"

namespace vm {

struct ApiState {
  std::string base_url;   // the web-site root followed by "fernhub/api/1.0/"
  std::string site_root;  // ends in a slash
  std::shared_ptr<HttpClient> http_client;
};

}  // namespace vm
