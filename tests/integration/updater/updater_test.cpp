// The self-update service on a stand-in executable of its own: which signed files it installs,
// and how it stops a manifest or an update file that would not fit its bounds while reading.

#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "release_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/peak_memory.hpp"

namespace vm {
namespace {

using nlohmann::json;
using testing::PeakGrowth;
using testing::release_comment;
using testing::ReleaseFixture;
using testing::StreamingServer;
using testing::this_target;
using testing::whole_file;
using testing::write_file;

// Also used as a literal in the expected error texts, for example 4 * mebibyte shown as "4 MiB".
constexpr std::uint64_t mebibyte = 1024 * 1024;

class UpdaterTest : public ::testing::Test {
 protected:
  // Each test gets a small executable script of its own, mode 0755, for the updater to replace.
  void SetUp() override {
    ASSERT_TRUE(release.ready());
    std::filesystem::create_directory(folder.path() / "bin");
    write_file(executable(), old_program);
    std::filesystem::permissions(executable(), std::filesystem::perms(0755));
  }

  std::filesystem::path executable() const { return folder / "bin" / "valdrin-manager"; }

  // The running version is 2.0.0 and the target is the one the tests run on.
  UpdaterSettings settings() const {
    return {.manifest_url = release.manifest_url(),
            .public_key = release.key().public_key_setting(),
            .extra_ca_file = {},
            .running_version = "2.0.0",
            .target = this_target(),
            .executable = executable()};
  }

  // Checks with `settings` and, when a release is offered, downloads and installs it.
  Result<void> update(const UpdaterSettings& with) const {
    // This fails when the check offers no release, and the progress callback ignores its counts.
    auto updater = Updater::build(with);
    if (!updater) return Error{updater.error()};
    const auto release = updater->check();
    if (!release) return Error{release.error()};
    if (!*release) return fail("no release offered");
    return updater->download_and_install(**release, [](std::size_t, std::optional<std::uint64_t>) {});
  }

  // The stand-in executable is as it was, with nothing left beside it.
  void expect_untouched() const {
    EXPECT_EQ(whole_file(executable()), old_program);
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "bin"))
      beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"valdrin-manager"});
  }

  ReleaseFixture release;
  testing::TempDir folder;
  const std::string old_program = "#!/bin/sh\necho old\n";
};

// A file is installed only when its signed comment is release_comment of the announced version for
// this target, whether signed the legacy way or not, and this holds even when the announced
// version is older than the running 2.0.0; any other comment is named in the error.
TEST_F(UpdaterTest, InstallsOnlyAFileSignedForTheAnnouncedVersionAndThisTarget) {
  const std::string other_target = this_target() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
  struct Case {
    const char* what;
    std::string announced;
    std::string comment;
    bool legacy;
    bool installed;
  };
  const Case cases[] = {
      {"the announced release", "2.0.1", release_comment("2.0.1"), false, true},
      {"the announced release, signed the legacy way", "2.0.1", release_comment("2.0.1"), true, true},
      {"an older release announced to withdraw a bad one", "1.9.0", release_comment("1.9.0"), false, true},
      {"an older release under a newer announcement", "2.0.1", release_comment("1.0.0"), false, false},
      {"another target's build", "2.0.1", release_comment("2.0.1", other_target), false, false},
      {"the same words with a v", "2.0.1", release_comment("v2.0.1"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case restores the old program, because the installed cases replace it.
    write_file(executable(), old_program);
    const std::string bytes = "#!/bin/sh\necho " + c.comment + "\n";
    write_file(release.file("vm-update"), bytes);
    // The signature covers exactly the bytes just written and carries this case's comment.
    const std::string signature = release.key().sign(release.file("vm-update"), c.legacy, c.comment);
    release.write_manifest(release.manifest_for(c.announced, "vm-update", signature));

    const auto updated = update(settings());
    if (c.installed) {
      ASSERT_TRUE(updated) << updated.error();
      EXPECT_EQ(whole_file(executable()), bytes);
      continue;
    }
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "the update file is signed as \"" + c.comment + "\", not as \"" +
                                   release_comment(c.announced) + "\"");
    expect_untouched();
  }
}

// Each bound is met while reading: the memory of the process grows by nowhere near what the
// server offers, and the server is stopped long before it has sent it.
TEST_F(UpdaterTest, AManifestOrUpdatePastItsBoundIsRefusedWhileReading) {
  // The servers offer 256 MiB, but memory growth and bytes sent must both stay under 48 MiB, which
  // shows that the bounds cut off the read rather than being checked after the body.
  constexpr std::uint64_t offered = 256 * mebibyte;
  constexpr std::uint64_t margin = 48 * mebibyte;
  UpdaterSettings shortened = settings();
  // This lowers only the limit on the update file; the manifest's limit is 1 MiB in both cases.
  shortened.update_limit = 4 * mebibyte;
  // Both halves run with and without a Content-Length, so the bound also holds when no size is
  // announced.
  for (const bool announce_length : {false, true}) {
    SCOPED_TRACE(announce_length ? "with a Content-Length" : "without a length");
    {
      // Each server lives in its own block, so it is stopped before the next one starts.
      StreamingServer manifest(offered, announce_length);
      UpdaterSettings with = settings();
      with.manifest_url = manifest.root() + "latest.json";
      const PeakGrowth growth;
      const auto checked = Updater::build(with)->check();
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), "the update manifest is larger than 1 MiB");
      EXPECT_LT(growth.bytes(), margin);
      EXPECT_LT(manifest.sent(), margin);
    }
    {
      StreamingServer file(offered, announce_length);
      release.write_manifest(
          {{"version", "2.0.1"},
           {"platforms", {{this_target(), {{"url", file.root() + "update"}, {"signature", "c2ln"}}}}}});
      const PeakGrowth growth;
      const auto updated = update(shortened);
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), "the update file is larger than 4 MiB");
      EXPECT_LT(growth.bytes(), margin);
      EXPECT_LT(file.sent(), margin);
      expect_untouched();
    }
  }
  // The real bound: a file that announces more is refused before its body.
  StreamingServer huge(600 * mebibyte, true);
  release.write_manifest(
      {{"version", "2.0.1"},
       {"platforms", {{this_target(), {{"url", huge.root() + "update"}, {"signature", "c2ln"}}}}}});
  const auto updated = update(settings());
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "the update file is larger than 512 MiB");
  EXPECT_LT(huge.sent(), margin);
  expect_untouched();
}

}  // namespace
}  // namespace vm
