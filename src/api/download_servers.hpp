// The fixed list of download servers the web service can prefer, in the order the page shows
// them.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace vm {

struct DownloadServer {
  std::string_view id;
  std::string_view label;
};

std::span<const DownloadServer> download_server_list();

// Command: an array of {"id", "label"} objects.
Result<nlohmann::json> download_servers();

}  // namespace vm
