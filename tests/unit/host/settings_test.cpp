// Settings: compiled-in defaults, VLDX_* overrides, flags, and the data folder.

#include "host/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/setup.hpp"

namespace vm {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
  EXPECT_FALSE(load_settings({"--port", "70000"}).ok());
  EXPECT_FALSE(load_settings({"--port"}).ok());
  EXPECT_FALSE(load_settings({"--bogus"}).ok());
}

TEST(DataFolder, XdgDataHomeThenHome) {
  const auto settings = *load_settings({});
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(*resolve_data_dir(settings),
              std::filesystem::path("/data/home") / settings.application_identifier);
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*resolve_data_dir(settings),
              std::filesystem::path("/home/someone/.local/share") / settings.application_identifier);
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(resolve_data_dir(settings).ok());
  }
}

}  // namespace
}  // namespace vm
