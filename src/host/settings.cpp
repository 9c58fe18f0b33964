// Settings from the compiled-in configuration, the VLDX_* environment and the command line.

#include "host/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "config/deployment.hpp"

namespace vm {
namespace {

// A variable that is set but empty counts as unset and falls back.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

// Whole milliseconds written as plain decimal digits, few enough to count in nanoseconds.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text) {
  // from_chars accepts a leading '-' for a signed type, so the check on front() rejects negatives.
  // The emptiness test comes first so that front() is never called on empty text. The bound keeps
  // value times 1,000,000 within the range of nanoseconds: 9223372036854 passes and 9223372036855
  // fails.
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size() ||
      value > std::chrono::nanoseconds::max().count() / 1'000'000)
    return std::nullopt;
  return std::chrono::milliseconds(value);
}

// Exactly two values are needed. "500,2000" gives {500 ms, 2000 ms}. "500" has no comma, so second
// is nullopt and reading fails. "500,2000,3" fails because "2000,3" is not all digits.
Result<std::array<std::chrono::milliseconds, 2>> read_retry_waits() {
  const char* value = std::getenv("VLDX_RETRY_WAITS_MS");
  if (!value || !*value) return config::retry_waits;
  const std::string_view text(value);
  const auto comma = text.find(',');
  const auto first = parse_milliseconds(text.substr(0, comma));
  const auto second =
      comma == std::string_view::npos ? std::nullopt : parse_milliseconds(text.substr(comma + 1));
  if (!first || !second)
    return fail("VLDX_RETRY_WAITS_MS needs two waits in milliseconds separated by a comma, not {}", text);
  return std::array{*first, *second};
}

Result<std::chrono::milliseconds> read_download_read_timeout() {
  const char* value = std::getenv("VLDX_READ_TIMEOUT_MS");
  if (!value || !*value) return config::download_read_timeout;
  // parse_milliseconds accepts 0, so zero is refused separately here.
  const auto timeout = parse_milliseconds(value);
  if (!timeout || timeout->count() == 0)
    return fail("VLDX_READ_TIMEOUT_MS needs a positive number of milliseconds, not {}", value);
  return *timeout;
}

}  // namespace

Result<Settings> load_settings(const std::vector<std::string>& arguments) {
  Settings s;
  s.site_root = env_or("VLDX_SITE_ROOT", config::site_root);
  // site_root always ends with '/', so the API path joins it without a separator. It can only be
  // empty if the compiled-in root is empty, and then it becomes "/".
  if (s.site_root.empty() || s.site_root.back() != '/') s.site_root += '/';
  s.api_base = s.site_root + std::string(config::api_path);
  s.extra_ca_file = env_or("VLDX_CA_FILE", "");
  s.update_manifest = env_or("VLDX_UPDATE_MANIFEST", config::update_manifest);
  s.update_public_key = env_or("VLDX_UPDATE_PUBKEY", config::update_public_key);
  s.application_identifier = std::string(config::application_identifier);
  s.company_name = std::string(config::company_name);
  auto retry_waits = read_retry_waits();
  // The first environment setting that fails ends loading, before any command-line argument is
  // read.
  if (!retry_waits) return std::move(retry_waits).take_error();
  s.retry_waits = *retry_waits;
  auto read_timeout = read_download_read_timeout();
  if (!read_timeout) return std::move(read_timeout).take_error();
  s.download_read_timeout = *read_timeout;

  // Options are read left to right. --port takes the next argument as its value, and any unknown
  // option fails the whole load.
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--browser") {
      s.browser_mode = true;
    } else if (a == "--port") {
      if (i + 1 == arguments.size()) return fail("--port needs a number");
      const std::string& v = arguments[++i];
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      // The port is parsed as unsigned, so "-1" fails in from_chars and "70000" fails the bound; 0
      // is accepted.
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
