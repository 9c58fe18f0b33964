// The demo download server: whole files, open-ended ranges, and every fault knob, each shown
// against a real libcurl client the way a broken transfer would look to the program.
#include <gtest/gtest.h>

#include "demo_service_fixture.hpp"

namespace vm::testing {
namespace {

using nlohmann::json;

constexpr const char* kVolume = "GlassHarp.part1.rar";  // 65536 bytes of stored random content

class DemoDownloadTest : public DemoServiceTest {
 protected:
  // Sends an open-ended range, so the answer runs from `offset` to the end of the file; offset
  // 1000 sends "Range: bytes=1000-".
  static FetchResult get_from(const std::string& name, std::uint64_t offset) {
    return fetch(file_url(name), FetchOptions{{fmt::format("Range: bytes={}-", offset)}, {}, {}, {}});
  }
};

TEST_F(DemoDownloadTest, RangesAnswerTheRestOfTheFile) {
  const auto bytes = file_bytes(kVolume);
  ASSERT_EQ(bytes.size(), 65536u);
  const auto whole = fetch(file_url(kVolume));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  // These offsets cover the second byte, a middle point and the last byte alone. For 1000 the
  // answer is "bytes 1000-65535/65536" with a length of 64536.
  for (const std::uint64_t offset : {1u, 1000u, 65535u}) {
    SCOPED_TRACE(offset);
    const auto rest = get_from(kVolume, offset);
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.header("content-range"), fmt::format("bytes {}-65535/65536", offset));
    EXPECT_EQ(rest.header("content-length"), std::to_string(65536 - offset));
    EXPECT_EQ(rest.body, bytes.substr(offset));
  }
  // 65536 is one past the last byte, so the range cannot be satisfied; the answer is 416 with "*"
  // in place of a span.
  const auto beyond = get_from(kVolume, 65536);
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */65536");
}

// close_after counts file positions, not body bytes. A whole GET gets bytes 0–999, a range from 10
// gets 990 bytes (10–999), and a range from 1000 starts past the cut and is served in full.
TEST_F(DemoDownloadTest, CloseAfterCutsTheBodyButNotAResumeFromThere) {
  const auto bytes = file_bytes(kVolume);
  set_faults({{"file", kVolume}, {"close_after", 1000}});
  const auto cut = fetch(file_url(kVolume));
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  // The headers arrived before the cut, so the status is 200 while curl reports a partial file.
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, bytes.substr(0, 1000));
  const auto cut_again = get_from(kVolume, 10);
  EXPECT_EQ(cut_again.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut_again.body, bytes.substr(10, 990));
  const auto resumed = get_from(kVolume, 1000);
  EXPECT_EQ(resumed.code, CURLE_OK);
  EXPECT_EQ(resumed.status, 206);
  EXPECT_EQ(resumed.body, bytes.substr(1000));
}

// fail_first counts requests for the file whether or not they carry a range. The third request
// gets the file.
TEST_F(DemoDownloadTest, FailFirstAnswersTheStatusThenTheFile) {
  set_faults({{"file", kVolume}, {"fail_first", 2}, {"status", 500}});
  EXPECT_EQ(fetch(file_url(kVolume)).status, 500);
  EXPECT_EQ(get_from(kVolume, 5).status, 500);
  const auto served = fetch(file_url(kVolume));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, file_bytes(kVolume));

  // Without a "status" knob the failing answer is 503, as the next check shows.
  set_faults({{"file", kVolume}, {"fail_first", 1}});  // 503 unless told otherwise
  EXPECT_EQ(fetch(file_url(kVolume)).status, 503);
  EXPECT_EQ(fetch(file_url(kVolume)).status, 200);
}

// The 60 s stall starts after byte 2000, so the 1 s read time-out ends the transfer holding
// exactly those 2000 bytes.
TEST_F(DemoDownloadTest, StallOutlastsAOneSecondReadTimeout) {
  const auto bytes = file_bytes(kVolume);
  set_faults({{"file", kVolume}, {"stall_after", 2000}, {"stall_seconds", 60}});
  const auto stalled = fetch(file_url(kVolume), FetchOptions{{}, {}, std::chrono::seconds(1), {}});
  EXPECT_TRUE(stalled.timed_out);
  EXPECT_EQ(stalled.body, bytes.substr(0, 2000));

  // A short stall ends and the rest follows intact.
  set_faults({{"file", kVolume}, {"stall_after", 2000}, {"stall_seconds", 0.2}});
  // No read time-out is set here; only curl's 60 s overall limit applies, which the 0.2 s stall
  // stays well within.
  const auto late = fetch(file_url(kVolume));
  EXPECT_EQ(late.code, CURLE_OK);
  EXPECT_EQ(late.body, bytes);
}

TEST_F(DemoDownloadTest, FlippedByteChangesTheDigestOnly) {
  const auto bytes = file_bytes(kVolume);
  // The first file location's sha256_checksum. The last check in this test shows it is the digest
  // of kVolume's intact bytes.
  const auto announced =
      get_json(api(std::string("service.php?d=GH-101-DEMO&f=json&renew=1&s=&") + kDemoSession))
          .at("file_locations")
          .at(0)
          .at("sha256_checksum");
  // "times" 1 limits the flip to one request.
  set_faults({{"file", kVolume}, {"flip_byte_at", 4321}, {"times", 1}});
  const auto flipped = fetch(file_url(kVolume));
  EXPECT_EQ(flipped.status, 200);
  ASSERT_EQ(flipped.body.size(), bytes.size());
  EXPECT_NE(sha256_hex(flipped.body), announced);
  // Every position is compared, so a second changed byte or a shifted body would also fail.
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (flipped.body[i] != bytes[i]) differing.push_back(i);
  }
  EXPECT_EQ(differing, std::vector<std::size_t>{4321});
  // `times` 1: the next request is served intact.
  EXPECT_EQ(sha256_hex(fetch(file_url(kVolume)).body), announced);
}

// The range header is sent but ignored, so the whole file comes back as 200 with no Content-Range.
TEST_F(DemoDownloadTest, IgnoreRangeAnswersTheWholeFile) {
  set_faults({{"file", kVolume}, {"ignore_range", true}});
  const auto whole = get_from(kVolume, 500);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.header("content-range").empty());
  EXPECT_EQ(whole.body, file_bytes(kVolume));
}

// Both forms of the file name are accepted: region/name, and the full /files/ path. Both knobs
// hold at once, and the same name in another region is still served.
TEST_F(DemoDownloadTest, NotFoundHitsOnlyTheNamedFileAndRegion) {
  set_faults({{"file", "reg-us-east/PaperDrums.rar"}, {"not_found", true}});
  set_faults({{"file", "/files/reg-eu-ireland/GlassHarp.part2.rar"}, {"not_found", true}});
  EXPECT_EQ(fetch(url("files/reg-us-east/PaperDrums.rar")).status, 404);
  EXPECT_EQ(fetch(url("files/reg-eu-ireland/PaperDrums.rar")).status, 200);
  EXPECT_EQ(fetch(file_url("GlassHarp.part2.rar")).status, 404);
  EXPECT_EQ(fetch(file_url(kVolume)).status, 200);
  // After a reset every knob is gone.
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  EXPECT_EQ(fetch(url("files/reg-us-east/PaperDrums.rar")).status, 200);
}

// Without a length, curl learns where the body ends from the final chunk, so CURLE_OK means
// nothing was cut.
TEST_F(DemoDownloadTest, ChunkedSendsTheWholeFileWithoutALength) {
  set_faults({{"file", kVolume}, {"chunked", true}});
  const auto whole = fetch(file_url(kVolume));
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.header("content-length").empty());
  EXPECT_EQ(whole.header("transfer-encoding"), "chunked");
  EXPECT_EQ(whole.body, file_bytes(kVolume));
}

// downloads/ serves the same files folder as files/<region>/. The content type follows the
// extension, and not_found also accepts a downloads/ name.
TEST_F(DemoDownloadTest, TheProgramsReleaseIsServedFromTheFilesFolder) {
  const auto manifest = fetch(url("downloads/latest.json"));
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.header("content-type"), "application/json");
  EXPECT_EQ(manifest.body, file_bytes("latest.json"));
  const auto file = fetch(url("downloads/") + kVolume);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("content-type"), "application/octet-stream");
  EXPECT_EQ(file.body, file_bytes(kVolume));
  set_faults({{"file", "downloads/latest.json"}, {"not_found", true}});
  EXPECT_EQ(fetch(url("downloads/latest.json")).status, 404);
  // The encoded "../" does not reach a file outside the folder.
  EXPECT_EQ(fetch(url("downloads/..%2Fcatalogue.json")).status, 404);
}

TEST_F(DemoDownloadTest, NamesOutsideTheFilesFolderAreNotServed) {
  // Cases: an escape from the region folder, a missing file, the folder itself, and a file named
  // without its region.
  for (const char* path : {"files/reg-eu-ireland/..%2Fcatalogue.json", "files/reg-eu-ireland/missing.rar",
                           "files/reg-eu-ireland/", "files/GlassHarp.part1.rar"}) {
    EXPECT_EQ(fetch(url(path)).status, 404) << path;
  }
}

// Seeded chaos: each file's n-th request gets the same fault for the same seed, however the
// requests of different files interleave, and each fault does to the body what its entry says.
class DemoChaosTest : public DemoDownloadTest {
 protected:
  // The chaos settings replace the fault knobs for all files. Non-200 answers end the test at
  // once.
  static void set_chaos(const json& settings) {
    ASSERT_EQ(post_json(url("__control/chaos"), settings.dump()).status, 200);
  }
  // The list of injections made since the chaos settings were last set. Each entry has the file,
  // its per-file request number, the kind, and fields such as offset, status or seconds.
  static json injected() { return get_json(url("__control/injected")); }

  // Five requests of each of two files, in the given order of files; answers the injections.
  static json run_requests(const std::vector<std::string>& order) {
    // Both stall lengths are 0, so injected stalls do not slow the test. Setting chaos again also
    // restarts the request counts and the list, which the comparison of two runs depends on.
    set_chaos({{"seed", 42}, {"rate", 0.5}, {"short_stall_seconds", 0}, {"long_stall_seconds", 0}});
    // The answers are ignored; only the injection list is checked.
    for (const auto& name : order) fetch(file_url(name));
    return injected();
  }
};

TEST_F(DemoChaosTest, TheSameSeedGivesEachFilesRequestsTheSameFaults) {
  const std::string a = kVolume, b = "GlassHarp.part2.rar";
  const json forward = run_requests({a, a, a, a, a, b, b, b, b, b});
  const json interleaved = run_requests({b, a, b, a, b, a, b, a, b, a});
  // Keeps one file's entries in their recorded order.
  const auto of_file = [](const json& list, const std::string& name) {
    json out = json::array();
    for (const auto& i : list)
      if (i["file"] == name) out.push_back(i);
    return out;
  };
  // At least one injection is required, so the equal comparisons below cannot pass on two empty
  // lists.
  EXPECT_FALSE(of_file(forward, a).empty());
  EXPECT_EQ(of_file(forward, a), of_file(interleaved, a));
  EXPECT_EQ(of_file(forward, b), of_file(interleaved, b));
  // Request numbers count per file from 1, so five requests of each file give numbers 1 to 5.
  for (const auto& i : forward) {
    EXPECT_GE(i["request"], 1);
    EXPECT_LE(i["request"], 5);
  }
  set_chaos({{"seed", 43}, {"rate", 0.5}, {"short_stall_seconds", 0}, {"long_stall_seconds", 0}});
  for (int n = 0; n < 5; ++n) fetch(file_url(a));
  EXPECT_NE(of_file(injected(), a), of_file(forward, a)) << "another seed, other faults";

  // Rate 0 injects nothing, so the body is intact and the list stays empty. The reset after that
  // also leaves downloads intact.
  set_chaos({{"seed", 42}, {"rate", 0}});
  EXPECT_EQ(fetch(file_url(a)).body, file_bytes(a));
  EXPECT_EQ(injected(), json::array());
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  EXPECT_EQ(fetch(file_url(a)).body, file_bytes(a));
}

TEST_F(DemoChaosTest, EachKindDoesWhatItsEntrySays) {
  const auto bytes = file_bytes(kVolume);
  // Each pass forces one kind with rate 1, so the single ranged request below is always hit. Seed
  // 7 then chooses only where the fault falls.
  for (const char* kind : {"cut", "status", "stall", "flip", "ignore_range"}) {
    SCOPED_TRACE(kind);
    set_chaos({{"seed", 7},
               {"rate", 1},
               {"kinds", {kind}},
               {"status", 502},
               {"short_stall_seconds", 1.5},
               {"long_stall_seconds", 1.5}});
    const auto got = get_from(kVolume, 100);
    const json list = injected();
    ASSERT_EQ(list.size(), 1u) << list;
    const json& i = list[0];
    EXPECT_EQ(i["file"], kVolume);
    EXPECT_EQ(i["request"], 1);
    EXPECT_EQ(i["kind"], kind);
    const std::string want = bytes.substr(100);
    // An offset, when given, is a file position inside the served range (after 100) and before the
    // end.
    if (i["offset"].is_number()) {
      EXPECT_GT(i["offset"], 100);
      EXPECT_LT(i["offset"], bytes.size());
    }
    if (std::string(kind) == "cut") {
      EXPECT_EQ(got.code, CURLE_PARTIAL_FILE);
      // The body stops at the offset. Offset 5000 leaves 4900 bytes, since the range starts at
      // 100.
      EXPECT_EQ(got.body, want.substr(0, i["offset"].get<size_t>() - 100));
    } else if (std::string(kind) == "status") {
      EXPECT_EQ(got.status, 502);
      EXPECT_EQ(i["status"], 502);
    } else if (std::string(kind) == "stall") {
      EXPECT_EQ(i["seconds"], 1.5);
      const auto slow =
          fetch(file_url(kVolume), FetchOptions{{"Range: bytes=100-"}, {}, std::chrono::seconds(1), {}});
      EXPECT_TRUE(slow.timed_out);
      EXPECT_EQ(got.body, want);
    } else if (std::string(kind) == "flip") {
      ASSERT_EQ(got.body.size(), want.size());
      const size_t at = i["offset"].get<size_t>() - 100;
      // A flip replaces the byte with its bitwise complement, so complementing it again gives the
      // original. All other bytes are unchanged.
      EXPECT_EQ(static_cast<char>(~got.body[at]), want[at]);
      EXPECT_EQ(got.body.substr(0, at), want.substr(0, at));
      EXPECT_EQ(got.body.substr(at + 1), want.substr(at + 1));
    } else {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, bytes);
      // Without a range there is nothing to ignore, so nothing is injected.
      fetch(file_url(kVolume));
      EXPECT_EQ(injected().size(), 1u);
    }
  }
  // A rate above 1 is refused, and so is a kind not in the known set.
  EXPECT_EQ(post_json(url("__control/chaos"), R"({"seed": 1, "rate": 2})").status, 400);
  EXPECT_EQ(post_json(url("__control/chaos"), R"({"seed": 1, "rate": 0.1, "kinds": ["melt"]})").status, 400);
}

}  // namespace
}  // namespace vm::testing
