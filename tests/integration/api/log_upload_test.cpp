// `send_log_file`: the frames the service receives, byte for byte, one single-part form each,
// and the stop at the first refused frame.

#include "api/log_upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "api_fixture.hpp"
#include "base/utf8.hpp"
#include "canned_server.hpp"

namespace vm {
namespace {

using testing::ApiFixture;

// Lenient decoder: characters outside the alphabet, such as `=` padding and line feeds, are
// skipped; six bits are added per character and a byte is taken whenever eight are waiting. For
// "QQ==": the first Q gives 16 (count 6), the second makes count 12 and emits `(bits >> 4) & 0xFF`
// = 65, leaving 4 bits that the skipped `=` signs never complete.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Older bits shift off the top of `bits` harmlessly, since the mask only ever reads the lowest
  // `count + 8` of them, at most 12.
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    bits = (bits << 6) | static_cast<uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Each size counts its own line feed, so `n - 1` fill letters are written, with a new letter per
// line; every size must be at least 1.
std::string lines(std::initializer_list<size_t> sizes) {
  std::string log;
  char fill = 'a';
  for (const size_t n : sizes) log += std::string(n - 1, fill++) + "\n";
  return log;
}

class LogUpload : public ApiFixture {
 protected:
  testing::TempDir dir;
  // Built from `dir`, so it must stay declared after it.
  DataDirState data_dir{dir.path()};
  // Appears in every upload's query as `vl=sess-secret&user=77`.
  const ApiAuth auth{"sess-secret", 77};
};

// Frame counts: 3000+3000 fit and the third 3000 starts a frame (2); the 8000 line stands alone
// (3); the binary case's first line ends at its `\r\n` after 4 bytes and the remaining 7506 unfed
// bytes cannot join it (2); an empty log still sends one empty frame.
TEST_F(LogUpload, TheServiceReceivesEveryFrameAsOneUntypedFilePart) {
  struct Case {
    const char* name;
    std::string log;
    size_t frames;
  } cases[] = {
      {"three lines of 3000", lines({3000, 3000, 3000}), 2},
      {"a long line alone", lines({100, 8000, 100}), 3},
      {"binary bytes and no final feed", std::string("\x00\xFF\r\n\x80 tab\t", 10) + std::string(7500, 'z'),
       2},
      {"empty log", "", 1},
  };
  for (const auto& c : cases) {
    // Clears earlier cases' uploads so `logfiles()` holds only this case's frames, in order.
    service.reset();
    testing::write_file(dir / "vm.log", c.log);
    const auto sent = send_log_file(api, data_dir, auth);
    ASSERT_TRUE(sent) << c.name << ": " << sent.error();

    // Expected frames come from the library's own cutter, so this test checks what is sent, not
    // where cuts fall.
    const auto expected = cut_log_frames(c.log);
    ASSERT_EQ(expected.size(), c.frames) << c.name;
    const auto uploads = service.logfiles();
    ASSERT_EQ(uploads.size(), expected.size()) << c.name;
    std::set<std::string> content_types;
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& upload = uploads[i];
      EXPECT_EQ(upload["query"], "vl=sess-secret&user=77");
      const std::string content_type = upload["content_type"];
      EXPECT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
      content_types.insert(content_type);
      ASSERT_EQ(upload["parts"].size(), 1u) << upload.dump();
      const auto& part = upload["parts"][0];
      EXPECT_EQ(part["name"], "logfile");
      EXPECT_EQ(part["filename"], "vm.log");
      // A null type means the part carries no Content-Type header of its own.
      EXPECT_TRUE(part["content_type"].is_null()) << part.dump();
      // Compared byte for byte, so NUL, 0xFF and a missing final feed must survive the form
      // encoding.
      EXPECT_EQ(base64_decode(part["content_base64"]), expected[i]) << c.name << " frame " << i + 1;
    }
    // A fresh boundary for every frame.
    EXPECT_EQ(content_types.size(), expected.size()) << c.name;
  }
}

TEST_F(LogUpload, AnUnreadableLogSendsNothing) {
  // No `vm.log` exists yet, so this first call fails when the file is opened.
  auto sent = send_log_file(api, data_dir, auth);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "cannot read the support log " + path_text(dir / "vm.log") + ": No such file or directory");

  // A folder opens like a file; only the read fails.
  std::filesystem::create_directory(dir / "vm.log");
  sent = send_log_file(api, data_dir, auth);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "cannot read the support log " + path_text(dir / "vm.log") + ": Is a directory");
  // Neither failure sent a request.
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST(LogUploadRefusal, StopsAtTheRefusedFrame) {
  testing::TempDir dir;
  const DataDirState data_dir{dir.path()};
  const auto client = std::make_shared<HttpClient>(HttpClientOptions{});
  // Five lines of 3000 bytes cut to 6000, 6000 and 3000: three frames.
  testing::write_file(dir / "vm.log", lines({3000, 3000, 3000, 3000, 3000}));

  const std::string ok = testing::canned_reply(200, "application/json", "{}");
  // Replies are given in order: frame 1 is accepted, frame 2 gets a 500, and the third `ok` must
  // go unused.
  testing::CannedServer server({ok, testing::canned_reply(500, "text/plain", "no"), ok});
  const ApiState api{server.url() + "api/", server.url(), client};
  const auto sent = send_log_file(api, data_dir, {"s", 1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "cannot send frame 2 of 3: fernhub api error: HTTP status server error (500 Internal "
            "Server Error)");
  EXPECT_EQ(server.requests().size(), 2u);
  // The first request line shows a POST to the API base plus `logfile.php`, with the auth pair in
  // its query.
  EXPECT_TRUE(server.requests()[0].starts_with("POST /api/logfile.php?vl=s&user=1 HTTP/1.1\r\n"));

  // An empty log is one frame; a transport failure names it.
  testing::write_file(dir / "vm.log", "");
  // Nothing is expected to listen on loopback port 1, so the connection itself fails.
  const ApiState gone{"http://127.0.0.1:1/api/", "http://127.0.0.1:1/", client};
  const auto failed = send_log_file(gone, data_dir, {"s", 1});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot send frame 1 of 1: fernhub api error: ")) << failed.error();
  // The transport error leaves out the request address, whose query carries the secret.
  EXPECT_EQ(failed.error().find("logfile.php"), std::string::npos);
}

}  // namespace
}  // namespace vm
