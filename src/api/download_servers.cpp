// The list is a constant table answered as it stands; nothing is read from the store or the
// service, so the command cannot fail.

#include "api/download_servers.hpp"

#include <string>

namespace vm {

std::span<const DownloadServer> download_server_list() {
  static constexpr DownloadServer servers[] = {
      {"reg-us-east", "US Standard"},
      {"reg-us-west-2", "US West (Oregon)"},
      {"reg-us-west", "US West (Northern California)"},
      {"reg-eu-ireland", "EU (Ireland)"},
      {"reg-apac-sin", "Asia Pacific (Singapore)"},
      {"reg-apac-tokyo", "Asia Pacific (Tokyo)"},
      {"reg-sa-east-1", "South America (Sao Paulo)"},
      {"reg-ap-southeast-2", "Asia Pacific (Sydney)"},
      {"reg-eu-central-1", "EU (Frankfurt)"},
  };
  return servers;
}

Result<nlohmann::json> download_servers() {
  auto list = nlohmann::json::array();
  for (const DownloadServer& server : download_server_list())
    list.push_back({{"id", std::string(server.id)}, {"label", std::string(server.label)}});
  return list;
}

}  // namespace vm
