// The deployment's compiled-in values. The web addresses, the CA bundle and the update settings
// can be overridden at run time (see src/app/settings.cpp) so one binary runs against any service.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace vm::config {

inline constexpr std::string_view product_name = "Valdrin Manager";
inline constexpr std::string_view version = "2.0.0";
inline constexpr std::string_view package_name = "valdrin-manager";
inline constexpr std::string_view package_description = "Valdrin Library Download Management";
inline constexpr std::string_view company_name = "Valdrin Audio Ltd";
inline constexpr std::string_view application_identifier = "com.valdrinaudio.manager";

inline constexpr std::string_view site_root = "https://www.valdrinaudio.com/";
inline constexpr std::string_view api_path = "fernhub/api/1.0/";

// Pages the window links to; the web page is built with these same values (ui/vite.config.ts).
inline constexpr std::string_view forgot_password_page = "https://www.valdrinaudio.com/my-account/lost-password/";
inline constexpr std::string_view loyalty_page = "https://www.valdrinaudio.com/my-account/loyalty-points/";
inline constexpr std::string_view support_site = "https://support.valdrinaudio.com/";
inline constexpr std::string_view authenticator_install_page = "https://authy.com/download/";

inline constexpr std::string_view update_manifest = "https://releases.kestrelcdn.net/downloads/latest.json";
inline constexpr std::string_view update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUZFRTMxQTg2RDkxQkJFMgpSV1RpdTVGdHFESHVIejVZcHVZN2hWcytrRzVldFEvclVDRmNoeHRaclZTVGtCRy9DM0xMSUpoTgo=";

// The waits before the second and the third attempt of an interrupted file transfer, and how long
// a download body may deliver nothing; VLDX_RETRY_WAITS_MS and VLDX_READ_TIMEOUT_MS override them.
inline constexpr std::array<std::chrono::milliseconds, 2> retry_waits = {std::chrono::seconds(15),
                                                                         std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds download_read_timeout = std::chrono::seconds(60);

}  // namespace vm::config
