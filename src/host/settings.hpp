// The deployment's settings as this run sees them: compiled-in defaults, overridden by the
// environment and the command line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/deployment.hpp"

namespace vm {

struct Settings {
  std::string site_root;          // VLDX_SITE_ROOT, ends in a slash
  std::string api_base;           // site_root + "fernhub/api/1.0/"
  std::string extra_ca_file;      // VLDX_CA_FILE
  std::string update_manifest;    // VLDX_UPDATE_MANIFEST
  std::string update_public_key;  // VLDX_UPDATE_PUBKEY
  std::string application_identifier;
  std::string company_name;
  // VLDX_RETRY_WAITS_MS: the waits after a file transfer's first and second interrupted attempt.
  std::array<std::chrono::milliseconds, 2> retry_waits = config::retry_waits;
  // VLDX_READ_TIMEOUT_MS: how long a download body may deliver nothing before it fails.
  std::chrono::milliseconds download_read_timeout = config::download_read_timeout;

  bool browser_mode = false;  // --browser
  uint16_t port = 0;          // --port N; 0 picks a free port
};

// Reads the environment and the arguments after the program name.
Result<Settings> load_settings(const std::vector<std::string>& arguments);

}  // namespace vm
