// What every self-update test stands on: the stand-in service, a fresh minisign key pair, and
// helpers that write a release (a signed file and the manifest that names it) into the folder the
// service serves as /downloads/.
#pragma once

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "integration/api/demo_service.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {

// A whole file at once: the program under the sanitizers is large, and a byte-wise read is slow.
inline std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  std::string bytes(std::filesystem::file_size(path, ec), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// This build's key in the manifest, worked out here the way a release script would.
inline std::string this_target() {
  utsname system{};
  uname(&system);
  return std::string("linux-") + system.machine;
}

// The frames of "update://progress" must tell a download that grows to `size` bytes, in pieces of
// at least 64 KiB but the last, with the announced total (or none) and the matching message.
inline void expect_progress(const std::vector<nlohmann::json>& events, std::uint64_t size, bool total_known) {
  ASSERT_FALSE(events.empty());
  std::uint64_t before = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i].dump());
    const auto& state = events[i]["state"];
    EXPECT_EQ(state["state"], "downloading");
    EXPECT_EQ(events[i]["offersRestart"], false);
    const auto downloaded = state["downloaded"].get<std::uint64_t>();
    if (i + 1 < events.size()) {
      EXPECT_GE(downloaded - before, 64u * 1024u);
    }
    EXPECT_GT(downloaded, before);
    before = downloaded;
    if (total_known) {
      EXPECT_EQ(state["total"], size);
      EXPECT_EQ(events[i]["message"],
                "Downloading the update\u2026 " + std::to_string(downloaded * 100 / size) + "%");
    } else {
      EXPECT_TRUE(state["total"].is_null());
      EXPECT_EQ(events[i]["message"], "Downloading the update\u2026");
    }
  }
  EXPECT_EQ(before, size);
}

// The trusted comment of a release, as the README's release steps sign it.
inline std::string release_comment(const std::string& version, const std::string& target = this_target()) {
  return "Valdrin Manager " + version + " " + target;
}

class ReleaseFixture {
 public:
  ReleaseFixture()
      : service_(
            nlohmann::json{{"accounts", nlohmann::json::array()}, {"libraries", nlohmann::json::array()}}) {}

  bool ready() const { return service_.started() && key_.made(); }
  DemoService& service() { return service_; }
  const MinisignKey& key() const { return key_; }
  std::string manifest_url() const { return service_.site_root() + "downloads/latest.json"; }
  std::string url_of(const std::string& name) const { return service_.site_root() + "downloads/" + name; }
  std::filesystem::path file(const std::string& name) const { return service_.dir() / name; }

  void write_manifest(const nlohmann::json& manifest) const {
    write_file(file("latest.json"), manifest.dump());
  }

  // Sets the stand-in's fault knobs of the update file `name` (see its README).
  void set_faults(const std::string& name, nlohmann::json knobs) const {
    knobs["file"] = "downloads/" + name;
    HttpRequest request;
    request.method = "POST";
    request.url = service_.site_root() + "__control/faults";
    request.headers = {"Content-Type: application/json"};
    request.body = knobs.dump();
    const auto response = send_request(control_, request);
    if (!response || response->head.status != 200) ADD_FAILURE() << "the fault knobs were refused";
  }

  // Writes `bytes` as the update file `name` and answers its signature by `signer`, with the
  // trusted comment a release of `version` for this target carries.
  std::string publish(const std::string& name, const std::string& bytes, const MinisignKey& signer,
                      const std::string& version, bool legacy = false) const {
    write_file(file(name), bytes);
    return signer.sign(file(name), legacy, release_comment(version));
  }

  // The usual manifest: `version` with notes, one release for this target and one for another.
  nlohmann::json manifest_for(const std::string& version, const std::string& name,
                              const std::string& signature) const {
    return {{"version", version},
            {"notes", "Faster downloads."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{this_target(), {{"signature", signature}, {"url", url_of(name)}}},
              {"windows-x86_64", {{"signature", "c2ln"}, {"url", url_of("setup.msi")}}}}}};
  }

 private:
  DemoService service_;
  MinisignKey key_;
  HttpClient control_{HttpClientOptions{}};
};

}  // namespace vm::testing
