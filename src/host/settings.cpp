// Settings from the compiled-in configuration, the VLDX_* environment and the command line.

#include "host/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "config/deployment.hpp"

namespace vm {
namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

Result<Settings> load_settings(const std::vector<std::string>& arguments) {
  Settings s;
  s.site_root = env_or("VLDX_SITE_ROOT", config::site_root);
  if (s.site_root.empty() || s.site_root.back() != '/') s.site_root += '/';
  s.api_base = s.site_root + std::string(config::api_path);
  s.extra_ca_file = env_or("VLDX_CA_FILE", "");
  s.update_manifest = env_or("VLDX_UPDATE_MANIFEST", config::update_manifest);
  s.update_public_key = env_or("VLDX_UPDATE_PUBKEY", config::update_public_key);
  s.application_identifier = std::string(config::application_identifier);
  s.company_name = std::string(config::company_name);

  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--browser") {
      s.browser_mode = true;
    } else if (a == "--port") {
      if (i + 1 == arguments.size()) return fail("--port needs a number");
      const std::string& v = arguments[++i];
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port > 65535)
        return fail("--port needs a number from 0 to 65535, not {}", v);
      s.port = static_cast<uint16_t>(port);
    } else {
      return fail("unknown option {}", a);
    }
  }
  return s;
}

}  // namespace vm
