// Settings: compiled-in defaults, VLDX_* overrides, flags, and the data folder.

#include "host/settings.hpp"

#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "support/scoped_env.hpp"

namespace vm {
namespace {

using testing::ScopedEnv;

TEST(Settings, EnvironmentOverridesTheSiteRootAndTheApiFollowsIt) {
  ScopedEnv root("VLDX_SITE_ROOT", "http://127.0.0.1:8080/");
  ScopedEnv ca("VLDX_CA_FILE", "/tmp/ca.pem");
  const auto s = load_settings({});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->site_root, "http://127.0.0.1:8080/");
  EXPECT_EQ(s->api_base, "http://127.0.0.1:8080/fernhub/api/1.0/");
  EXPECT_EQ(s->extra_ca_file, "/tmp/ca.pem");
  EXPECT_FALSE(s->browser_mode);
}

TEST(Settings, DefaultsAreTheDeployment) {
  // With VLDX_SITE_ROOT given nullptr, the compiled-in site root applies. The test pins only its
  // scheme and the API base that follows from it.
  ScopedEnv root("VLDX_SITE_ROOT", nullptr);
  const auto s = load_settings({});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->api_base, s->site_root + "fernhub/api/1.0/");
  EXPECT_EQ(s->site_root.rfind("https://", 0), 0u);
}

TEST(Settings, Flags) {
  const auto s = load_settings({"--browser", "--port", "8123"});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->browser_mode);
  EXPECT_EQ(s->port, 8123);
  // The port 70000 lies outside the 16-bit range, "--port" without a value has nothing to read,
  // and an unknown flag is refused rather than ignored.
  EXPECT_FALSE(load_settings({"--port", "70000"}).ok());
  EXPECT_FALSE(load_settings({"--port"}).ok());
  EXPECT_FALSE(load_settings({"--bogus"}).ok());
}

TEST(Settings, TransferTimingsComeFromTheEnvironment) {
  using std::chrono::milliseconds;
  {
    // With both variables absent, the defaults are waits of 15000 and 60000 ms and a read timeout
    // of 60000 ms.
    ScopedEnv waits("VLDX_RETRY_WAITS_MS", nullptr);
    ScopedEnv timeout("VLDX_READ_TIMEOUT_MS", nullptr);
    const auto s = load_settings({});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->retry_waits, (std::array{milliseconds(15000), milliseconds(60000)}));
    EXPECT_EQ(s->download_read_timeout, milliseconds(60000));
  }
  {
    // A wait of zero is accepted, although the read timeout below must be positive.
    ScopedEnv waits("VLDX_RETRY_WAITS_MS", "200,0");
    ScopedEnv timeout("VLDX_READ_TIMEOUT_MS", "1500");
    const auto s = load_settings({});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->retry_waits, (std::array{milliseconds(200), milliseconds(0)}));
    EXPECT_EQ(s->download_read_timeout, milliseconds(1500));
  }
  // Exactly two non-negative whole numbers joined by a bare comma are required. A single value, an
  // empty side, a third value, a sign, a fraction, letters and a space are all refused, and the
  // message quotes the raw input.
  for (const char* bad : {"200", "200,", ",5", "1,2,3", "-1,5", "1.5,2", "a,b", "1, 2"}) {
    ScopedEnv waits("VLDX_RETRY_WAITS_MS", bad);
    const auto s = load_settings({});
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(
        s.error(),
        std::string("VLDX_RETRY_WAITS_MS needs two waits in milliseconds separated by a comma, not ") + bad);
  }
  // Zero, a sign, a unit suffix, exponent notation and a value too large to hold are each refused
  // with the input quoted.
  for (const char* bad : {"0", "-5", "60s", "1e3", "99999999999999999"}) {
    ScopedEnv timeout("VLDX_READ_TIMEOUT_MS", bad);
    const auto s = load_settings({});
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error(),
              std::string("VLDX_READ_TIMEOUT_MS needs a positive number of milliseconds, not ") + bad);
  }
}

TEST(DataFolder, XdgDataHomeThenHome) {
  // The settings are dereferenced without a check, which relies on the defaults loading.
  const auto settings = *load_settings({});
  {
    // An absolute XDG_DATA_HOME is used as is, with the application identifier appended.
    ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(*resolve_data_dir(settings),
              std::filesystem::path("/data/home") / settings.application_identifier);
  }
  {
    // A relative XDG_DATA_HOME is skipped, so the folder falls back to HOME/.local/share.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*resolve_data_dir(settings),
              std::filesystem::path("/home/someone/.local/share") / settings.application_identifier);
  }
  {
    // With neither variable set, there is no folder to use, and an error is returned.
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(resolve_data_dir(settings).ok());
  }
}

}  // namespace
}  // namespace vm
