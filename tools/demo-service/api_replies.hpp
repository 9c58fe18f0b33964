// The replies of the maker's API endpoints and pages, computed from the catalogue and the
// request's query pairs; no HTTP here, so each reply is a plain value.
#pragma once

#include <map>
#include <string>

#include "catalogue.hpp"

namespace vm::demo {

using QueryPairs = std::multimap<std::string, std::string>;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The region a download address names when the client asks for none.
inline constexpr std::string_view kDefaultRegion = "reg-eu-ireland";

// `endpoint` is the path below the API base ("login.php"); none for an unknown endpoint.
std::optional<Reply> api_reply(const Catalogue& catalogue, const std::string& site_root,
                               const std::string& endpoint, const QueryPairs& query);

Reply site_root_page(const Catalogue& catalogue);
Reply download_page(const Catalogue& catalogue, const std::string& site_root, const QueryPairs& query);

// The session check every session endpoint makes; none when `vl` and `user` name an account.
std::optional<Reply> refuse_session(const Catalogue& catalogue, const QueryPairs& query);

std::string download_url(const std::string& site_root, std::string_view region, std::string_view name);
std::string percent_encode(std::string_view text);

}  // namespace vm::demo
