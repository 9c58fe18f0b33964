// The deployment's settings as this run sees them: compiled-in defaults, overridden by the
// environment and the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vm {

struct Settings {
  std::string site_root;          // VLDX_SITE_ROOT, ends in a slash
  std::string api_base;           // site_root + "fernhub/api/1.0/"
  std::string extra_ca_file;      // VLDX_CA_FILE
  std::string update_manifest;    // VLDX_UPDATE_MANIFEST
  std::string update_public_key;  // VLDX_UPDATE_PUBKEY
  std::string application_identifier;
  std::string company_name;

  bool browser_mode = false;  // --browser
  uint16_t port = 0;          // --port N; 0 picks a free port
};

// Reads the environment and the arguments after the program name.
Result<Settings> load_settings(const std::vector<std::string>& arguments);

}  // namespace vm
