// The program in browser mode under a small load of twenty libraries while the stand-in injects
// seeded faults and the test pauses, resumes and removes at seeded moments: nothing is lost,
// every library ends installed byte for byte or failed with the text its faults call for.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser_program.hpp"
#include "integration/demo_service/http_fetch.hpp"
#include "support/demo_service_process.hpp"
#include "support/secret_scan.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts a demo service on twenty generated libraries, drives the browser-mode program through
// sign-in, then runs twenty concurrent downloads while the service injects seeded faults and the
// test pauses, resumes and removes at seeded moments. FaultCatalogue builds the archives and the
// catalogue once per suite, and EventFollower records the status stream. run_seed then checks each
// library against what the service says it injected. Every library must end installed byte for
// byte, failed with the error text its last fault implies, or removed. Secrets are then scanned
// for in the error stream, the support log and every error reply, and the database's integrity is
// checked.
constexpr int library_count = 20;
constexpr int64_t first_prod_num = 2001;
constexpr int64_t user_id = 4001;
constexpr const char* username = "faults@valdrin.test";
constexpr const char* password = "Pw-fault-run-7Qx4";
constexpr const char* session_secret = "session-fault-run-5T9w";
// Passed to the program as VLDX_READ_TIMEOUT_MS. It decides which stalls fail a request and
// appears in the expected time-out text.
constexpr int read_timeout_ms = 400;
// The client looks at its read time-out about once a second while nothing arrives, so a stall
// meant to outlast it lasts a good second longer.
constexpr double long_stall_seconds = 1.5;

// Stage moves a run may make, as the stage machine's table has them; a move to the same stage is
// always allowed, and an empty word is the queued status that comes before every new run.
bool allowed_move(const std::string& from, const std::string& to) {
  // Only the stage being left is looked up. A `from` word missing from the table makes at() throw
  // unless it equals `to`.
  static const std::map<std::string, std::set<std::string>> table = {
      {"", {"DOWNLOADING", "FAILED"}},         {"DOWNLOADING", {"VERIFYING", "FAILED"}},
      {"VERIFYING", {"EXTRACTING", "FAILED"}}, {"EXTRACTING", {"INSTALLED", "FAILED"}},
      {"INSTALLED", {"DOWNLOADING"}},          {"FAILED", {"DOWNLOADING"}},
  };
  return from == to || table.at(from).contains(to);
}

// `first` becomes the catalogue's first_file flag. It is set for volume 1 and for the manual. `id`
// reads like "2001-1" or "2001-manual".
struct SourceFile {
  std::string id;
  std::string name;
  bool first = false;
  bool pdf = false;
};

struct SourceLibrary {
  int64_t prod_num = 0;
  std::string name;
  std::vector<SourceFile> files;
};

// Twenty libraries of random content, each one to three stored RAR volumes, every fourth with a
// pdf manual, and one account that owns them all.
class FaultCatalogue {
 public:
  // Library i gets prod_num 2001+i, 1+i%3 volumes, 1+i%2 sample files and a manual when i%4 is 0.
  // For example, i=5 gives prod_num 2006, three volumes, two samples and no manual.
  explicit FaultCatalogue(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "files");
    // Fixed seed, so the catalogue's sizes and bytes are the same on every suite run.
    std::mt19937_64 random(20240611);
    json libraries = json::array();
    for (int i = 0; i < library_count; ++i) {
      SourceLibrary library{first_prod_num + i, fmt::format("Fault Library {:02}", i + 1), {}};
      const std::string base = fmt::format("FaultLib{:02}", i + 1);
      const fs::path content = dir / "work" / library.name;
      const int volumes = 1 + i % 3;
      std::uint64_t total_kib = 0;
      for (int f = 0; f < 1 + i % 2; ++f) {
        // Each sample file is 100 to 299 KiB.
        const std::uint64_t kib = 100 + random() % 200;
        total_kib += kib;
        write_random(content / "Samples" / fmt::format("sample_{}.wav", f), kib * 1024, random);
      }
      // The volume size is the content divided by the volume count plus 8 KiB, so rar cuts about
      // `volumes` parts, which the loop below expects. For example, one 240 KiB sample split three
      // ways gives -v88k.
      const std::string volume = volumes > 1 ? fmt::format("-v{}k", total_kib / volumes + 8) : "";
      // Runs from the work folder so the archive's entries start at the library's folder name. -m0
      // stores the files without compression.
      const std::string command =
          fmt::format("cd '{}' && rar a -idq -m0 -ep1 {} '{}' '{}' >/dev/null", (dir / "work").string(),
                      volume, (dir / "files" / (base + ".rar")).string(), library.name);
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      for (int v = 1; v <= volumes; ++v) {
        // A multi-volume set is named FaultLibNN.partV.rar, and a single volume is FaultLibNN.rar.
        const std::string name = volumes > 1 ? fmt::format("{}.part{}.rar", base, v) : base + ".rar";
        EXPECT_TRUE(fs::exists(dir / "files" / name)) << name;
        library.files.push_back({fmt::format("{}-{}", library.prod_num, v), name, v == 1, false});
      }
      if (i % 4 == 0) {
        const std::string name = base + "-Manual.pdf";
        write_random(dir / "files" / name, 20 * 1024, random);
        library.files.push_back({fmt::format("{}-manual", library.prod_num), name, true, true});
      }
      json files = json::array();
      for (const auto& f : library.files)
        files.push_back({{"file_id", f.id},
                         {"file_title", f.name},
                         {"name", f.name},
                         {"first_file", f.first ? 1 : 0},
                         {"type", f.pdf ? "pdf" : "rar"}});
      // download_code is the base name that api_get_download_files is later asked for.
      libraries.push_back({{"prod_num", library.prod_num},
                           {"prod_name", library.name},
                           {"download_code", base},
                           {"prod_version", "1.0.0"},
                           {"display_version", "1.0"},
                           {"files", files}});
      libraries_.push_back(std::move(library));
    }
    // A single account owns every library. Its password and secret are the values the scan later
    // hunts for.
    const json catalogue = {{"accounts",
                             {{{"username", username},
                               {"password", password},
                               {"user_id", user_id},
                               {"firstname", "Fay"},
                               {"secret", session_secret}}}},
                            {"libraries", libraries}};
    write_file(dir / "catalogue.json", catalogue.dump());
  }

  const std::vector<SourceLibrary>& libraries() const { return libraries_; }
  // The folder that the library's archives were made from.
  fs::path content(const SourceLibrary& library) const { return dir_ / "work" / library.name; }
  fs::path file(const std::string& name) const { return dir_ / "files" / name; }

 private:
  // Draws one number per byte from the shared engine, so every later size and byte depends on the
  // order of the calls.
  static void write_random(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
    fs::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    write_file(path, bytes);
  }

  fs::path dir_;
  std::vector<SourceLibrary> libraries_;
};

// Follows the page's event stream on one connection until stopped.
class EventFollower {
 public:
  // Streams the events request on a background task. The receiver appends each chunk under the
  // mutex and returns false to end the transfer once stopping_ is set.
  EventFollower(int port, const std::string& key) : client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds(60));
    done_ = std::async(std::launch::async, [this, key] {
      client_.Get("/__bridge/events", {{"X-Valdrin-Key", key}}, [&](const char* data, size_t length) {
        std::lock_guard lock(mutex_);
        text_.append(data, length);
        return !stopping_.load();
      });
    });
  }
  ~EventFollower() { stop(); }

  // client_.stop() breaks a read that is waiting for data. After get() the future is no longer
  // valid, so the destructor's second call skips the wait and just returns the text.
  std::string stop() {
    stopping_ = true;
    client_.stop();
    if (done_.valid()) done_.get();
    std::lock_guard lock(mutex_);
    return text_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return text_.size();
  }

 private:
  httplib::Client client_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::string text_;
  std::future<void> done_;
};

// `faults` counts injections by kind, with "(long)" added to stalls that outlast the read
// time-out. The four counters partition the twenty libraries.
struct SeedSummary {
  std::map<std::string, int> faults;
  int removed = 0, installed = 0, failed = 0, lost = 0;
};

// The catalogue and service live for the whole suite. errors_ and secrets_ belong to the test
// object, so they gather across both seeds of the single test.
class FaultRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = std::make_unique<TempDir>();
    catalogue_ = std::make_unique<FaultCatalogue>(data_->path());
    service_ = std::make_unique<DemoServiceProcess>(
        std::vector<std::string>{"--data", (data_->path() / "catalogue.json").string(), "--files",
                                 (data_->path() / "files").string()});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(service_->stop(), 0);
    service_.reset();
    catalogue_.reset();
    data_.reset();
  }

  // Without a body this is a GET, with one a POST. The reply is parsed without exceptions, so a
  // body that is not JSON yields a discarded value.
  static json control(const std::string& what, const std::optional<json>& body = std::nullopt) {
    const auto address = service_->url() + "__control/" + what;
    const auto r = body ? post_json(address, body->dump()) : fetch(address);
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Calls a command and keeps any error text it answers for the secrets scan.
  BrowserProgram::Reply call(const BrowserProgram& program, const std::string& name, const json& args) {
    // Any non-200 reply's body is kept, as text or as dumped JSON, under the mutex for the secrets
    // scan.
    auto reply = program.call(name, args);
    if (reply.status != 200) {
      std::lock_guard lock(errors_mutex_);
      errors_.push_back(name + ": " +
                        (reply.body.is_string() ? reply.body.get<std::string>() : reply.body.dump()));
    }
    return reply;
  }

  // Signs in and stores the account's libraries and files as the page does.
  json sign_in_and_add_libraries(const BrowserProgram& program, const fs::path& downloads) {
    // A wrong password first, so the refused login's text also reaches the scan.
    const auto wrong = call(program, "api_login", {{"username", username}, {"password", "not-it"}});
    EXPECT_EQ(wrong.body["result"]["loggedin"], false) << wrong.body;
    const auto login = call(program, "api_login", {{"username", username}, {"password", password}});
    const json info = login.body["result"]["userinfo"];
    const json auth = {{"secret", info["secret"]}, {"userId", info["user_id"]}};
    EXPECT_EQ(auth["secret"], session_secret);
    const json libs = call(program, "api_get_libs", {{"auth", auth}}).body["libs"];
    EXPECT_EQ(libs.size(), static_cast<size_t>(library_count));
    program.invoke("db_upsert_libraries", {{"userId", user_id}, {"libs", libs}});
    for (const auto& lib : libs) {
      const auto files =
          call(program, "api_get_download_files",
               {{"auth", auth}, {"downloadCode", lib["download_code"]}, {"preferredServer", ""}});
      program.invoke(
          "db_upsert_files",
          {{"userId", user_id}, {"files", files.body["file_locations"]}, {"libStatus", "DOWNLOADING"}});
    }
    program.invoke("set_preferences", {{"preferences",
                                        {{"downloadServer", "reg-eu-ireland"},
                                         {"downloadLocation", downloads.string()},
                                         {"shouldDeleteRar", true},
                                         {"downloadManualOnly", false},
                                         {"sortingOrder", "purchase"}}}});
    // Covers that the service does not have: each failure is a support-log line of the program's own.
    for (int i = 0; i < 2; ++i) call(program, "fetch_cover_art", {{"prodNum", first_prod_num + i}});
    // A refused session and a failing service, as the page meets them.
    call(program, "api_get_libs", {{"auth", {{"secret", "not-the-session"}, {"userId", user_id}}}});
    // Makes libs.php answer 503 "down", so the next libs call and the log upload meet a failing
    // service. The override is cleared before returning.
    control("endpoint", json{{"path", "libs.php"}, {"status", 503}, {"body", "down"}});
    call(program, "api_get_libs", {{"auth", auth}});
    call(program, "send_log_file", {{"auth", auth}});
    control("endpoint", json{{"path", "libs.php"}, {"clear", true}});
    return auth;
  }

  SeedSummary run_seed(std::uint64_t seed);

  static inline std::unique_ptr<TempDir> data_;
  static inline std::unique_ptr<FaultCatalogue> catalogue_;
  static inline std::unique_ptr<DemoServiceProcess> service_;
  std::mutex errors_mutex_;
  std::vector<std::string> errors_;
  SecretScan secrets_;
};

// Every file under `source` is under `installed` too, byte for byte.
void expect_installed_as_source(const fs::path& source, const fs::path& installed) {
  // Counting guards against a vacuous pass on an empty source folder.
  size_t compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = fs::relative(entry.path(), source);
    EXPECT_TRUE(read_file(installed / relative) == read_file(entry.path())) << relative;
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

// Whether an injected fault makes the request fail in the program's eyes (a flipped byte in a
// pdf goes unseen: pdf files carry no checksum).
bool fails_request(const json& injection, bool pdf) {
  // A short stall of 0.1 s is 100 ms and does not fail. A long one of 1.5 s is 1500 ms, over the
  // 400 ms time-out, and does.
  const std::string kind = injection["kind"];
  if (kind == "cut" || kind == "status") return true;
  if (kind == "flip") return !pdf;
  if (kind == "stall") return injection["seconds"].get<double>() * 1000 > read_timeout_ms;
  return false;
}

// The expected text that follows the "could not download" prefix, chosen by the kind of the last
// fault.
std::string expected_failure_text(const json& injection, const SourceFile& file) {
  const std::string kind = injection["kind"];
  if (kind == "flip") return "checksum mismatch for " + file.id;
  if (kind == "status") return "download error: HTTP status server error (503 Service Unavailable)";
  if (kind == "stall")
    return fmt::format("download error: operation timed out: no data for {} ms", read_timeout_ms);
  return "download error: ";  // a cut: the HTTP client's own words follow
}

// Each seed gets a fresh home folder and program but the same suite-wide service.
SeedSummary FaultRunTest::run_seed(std::uint64_t seed) {
  SeedSummary summary;
  TempDir home;
  const fs::path downloads = home / "Libraries";
  const fs::path stderr_file = home / "stderr.log";
  // Resets the service before sign-in, and again at 423 so sign-in's traffic is cleared before
  // chaos is armed.
  control("reset", json::object());

  // VLDX_RETRY_WAITS_MS "50,50" gives two retries. That matches the "gave up after 2 retries" text
  // and the three failed requests checked below.
  auto program =
      std::make_unique<BrowserProgram>(home.path(),
                                       ChildProcess::Environment{
                                           {"VLDX_SITE_ROOT", service_->url()},
                                           {"VLDX_READ_TIMEOUT_MS", std::to_string(read_timeout_ms)},
                                           {"VLDX_RETRY_WAITS_MS", "50,50"},
                                       },
                                       stderr_file.string());
  EXPECT_TRUE(program->up());
  // Without a running program the empty summary is returned, and the failed expectation above
  // carries the verdict.
  if (!program->up()) return summary;
  const json auth = sign_in_and_add_libraries(*program, downloads);

  control("reset", json::object());
  // About 45% of requests get a fault, drawn from `seed`, so a seed replays the same faults.
  control("chaos", json{{"seed", seed},
                        {"rate", 0.45},
                        {"short_stall_seconds", 0.1},
                        {"long_stall_seconds", long_stall_seconds}});
  EventFollower events(program->port(), program->key());
  // Without this sleep, status events sent before the stream attached would be missing from the
  // stage check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the stream attach first

  // Twenty concurrent adds, then pauses, resumes and removals at seeded moments.
  std::vector<std::future<BrowserProgram::Reply>> answers;
  for (int i = 0; i < library_count; ++i)
    answers.push_back(program->invoke_later("download_library", {{"prodNum", first_prod_num + i}}));
  std::mt19937_64 dice(seed);
  std::set<int64_t> removed;
  // Actions 0, 1, 3 and 4 each pause, wait, resume and queue a resume of pending downloads.
  // Actions 2 and 5 remove a random library, which may be the same one twice.
  for (int action = 0; action < 6; ++action) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + dice() % 500));
    if (action % 3 == 2) {
      const int64_t prod_num = first_prod_num + static_cast<int64_t>(dice() % library_count);
      // Only a removal the program accepts counts toward `removed`.
      if (call(*program, "remove_from_downloads", {{"prodNum", prod_num}}).status == 200)
        removed.insert(prod_num);
    } else {
      call(*program, "pause_downloads", json::object());
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + dice() % 300));
      call(*program, "resume_downloads", json::object());
      answers.push_back(program->invoke_later("resume_pending_downloads", {{"userId", user_id}}));
    }
  }
  // Waits for every queued add and resume, and each must answer 200.
  for (auto& answer : answers) {
    const auto reply = answer.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  // Whatever a pause took out of the queue is found again, as the page's next resume would; a
  // library already installed is not taken up again.
  for (int round = 0; round < 3; ++round) {
    std::set<int64_t> installed;
    for (const auto& row : program->invoke("db_get_libraries", {{"userId", user_id}}))
      if (row["download_state"] == "INSTALLED") installed.insert(row["prod_num"].get<int64_t>());
    const json taken = program->invoke("resume_pending_downloads", {{"userId", user_id}});
    for (const auto& prod_num : taken)
      EXPECT_FALSE(installed.contains(prod_num.get<int64_t>()))
          << "installed library " << prod_num << " taken up again";
    if (taken == json::array()) break;
  }
  // Once the queue is drained nothing may still be downloading.
  EXPECT_EQ(program->invoke("downloads_in_progress", json::object()), false);

  const std::string stream = events.stop();
  const json injected = control("injected");
  const json requests = control("requests");

  // Status events: moves only along the table, per library.
  std::map<int64_t, std::string> stage;
  std::map<int64_t, json> last_status;
  for (const auto& [name, payload] : parse_events(stream)) {
    if (name != "download://library-status") continue;
    const int64_t prod_num = payload["prodNum"];
    const std::string word = payload["status"];
    auto& current = stage[prod_num];
    // An empty word is not checked but resets the stage, so the next run's first move is tested
    // from "".
    if (!word.empty()) {
      EXPECT_TRUE(allowed_move(current, word))
          << "seed " << seed << ": library " << prod_num << " moved " << current << " -> " << word;
    }
    current = word;
    last_status[prod_num] = payload;
  }

  // What the stand-in did to each file.
  std::map<std::string, std::map<uint64_t, json>> injections_of;
  for (const auto& i : injected) {
    // fails_request is called with pdf false here, which only matters for a flip, never for the
    // stall length.
    ++summary.faults[i["kind"].get<std::string>() +
                     (i["kind"] == "stall" && fails_request(i, false) ? "(long)" : "")];
    injections_of[i["file"]][i["request"]] = i;
  }
  std::map<std::string, uint64_t> request_count;
  for (const auto& r : requests) {
    const std::string path = r["path"];
    // Counts file requests by their last path segment, the file's name.
    if (path.starts_with("/files/")) ++request_count[path.substr(path.rfind('/') + 1)];
  }
  // The program's error stream so far, which holds the "could not download" lines.
  const std::string errors_text = read_file(stderr_file);

  const json rows = program->invoke("db_get_libraries", {{"userId", user_id}});
  for (const auto& library : catalogue_->libraries()) {
    SCOPED_TRACE(fmt::format("seed {} library {}", seed, library.prod_num));
    // Stays empty when the library has no row or its state is not a string.
    std::string state;
    for (const auto& row : rows)
      if (row["prod_num"] == library.prod_num)
        state = row["download_state"].is_string() ? row["download_state"] : "";
    if (removed.contains(library.prod_num)) {
      // A run stops at its next test of its flag without moving on, unless it was already past
      // its last test before INSTALLED.
      EXPECT_TRUE(state == "CANCELLED" || state == "INSTALLED") << state;
      ++summary.removed;
      continue;
    }
    // Whether the file's request `back` places before its last one hit a failing fault. For
    // example, with n=3 and back=2 it looks up request 1. With n <= back there is no such request.
    const auto last_request_fails = [&](const SourceFile& f, uint64_t back) {
      const uint64_t n = request_count[f.name];
      if (n <= back) return false;
      const auto& list = injections_of[f.name];
      const auto it = list.find(n - back);
      return it != list.end() && fails_request(it->second, f.pdf);
    };
    if (state == "INSTALLED") {
      // total_part_count grows with each failed expectation. Comparing it before and after counts
      // a library as installed only if all its checks passed.
      const int failures_before =
          ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
      EXPECT_EQ(last_status[library.prod_num]["status"], "INSTALLED");
      for (const auto& f : library.files) {
        EXPECT_FALSE(last_request_fails(f, 0))
            << f.name << " failed its last request yet counts as downloaded: " << request_count[f.name]
            << " requests, faults " << json(injections_of[f.name]).dump();
        // shouldDeleteRar was set, so the downloaded archive must be gone.
        EXPECT_FALSE(fs::exists(downloads / f.name)) << f.name << " was not deleted after the install";
        EXPECT_FALSE(fs::exists(downloads / (f.name + ".vllib"))) << f.name;
        if (f.pdf) {
          // Looks only at the injection on the file's last request, the one whose bytes were
          // installed.
          const bool flipped = [&] {
            const auto& list = injections_of[f.name];
            const auto it = list.find(request_count[f.name]);
            return it != list.end() && it->second["kind"] == "flip";
          }();
          // No checksum guards a pdf, so a flipped byte in its last transfer stays.
          EXPECT_EQ(read_file(downloads / (library.name + ".pdf")) == read_file(catalogue_->file(f.name)),
                    !flipped);
        }
      }
      expect_installed_as_source(catalogue_->content(library), downloads / library.name);
      if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() ==
          failures_before)
        ++summary.installed;
    } else if (state == "FAILED") {
      ++summary.failed;
      // Two retries make three tries, so the culprit must have failed its last three requests.
      EXPECT_EQ(last_status[library.prod_num]["displayMessage"], "gave up after 2 retries");
      // The file that gave up failed its last three requests, and the run's text is the last one's.
      const SourceFile* culprit = nullptr;
      for (const auto& f : library.files)
        if (last_request_fails(f, 0) && last_request_fails(f, 1) && last_request_fails(f, 2)) culprit = &f;
      EXPECT_NE(culprit, nullptr) << "no file of the library failed three times in a row";
      if (!culprit) continue;
      // The fault on the final request decides which text the error stream must contain.
      const json& last = injections_of[culprit->name][request_count[culprit->name]];
      const std::string prefix = fmt::format("could not download prod_num {}: ", library.prod_num);
      // A cut expects only "download error: ", so any client wording after it matches.
      const auto at = errors_text.find(prefix + expected_failure_text(last, *culprit));
      EXPECT_NE(at, std::string::npos) << last << "\n" << errors_text;
    } else {
      // Any other state, including an empty one, counts as lost and fails the test.
      ++summary.lost;
      ADD_FAILURE() << "library ended as \"" << state << "\", neither installed nor failed";
    }
  }
  // Every branch counts its library once, except an installed library with a failed check, so that
  // case also breaks this sum.
  EXPECT_EQ(summary.installed + summary.failed + summary.removed + summary.lost, library_count);

  // Secrets: every error text, the error stream and the support log.
  secrets_.add(password);
  secrets_.add(session_secret);
  // Each address the program asked for, rebuilt from the URL without its trailing slash plus the
  // path and query, is registered with the scan, and each non-empty query alone.
  for (const auto& r : control("requests")) {
    const std::string path = r["path"], query = r["query"];
    secrets_.add(service_->url().substr(0, service_->url().size() - 1) + path +
                 (query.empty() ? "" : "?" + query));
    if (!query.empty()) secrets_.add(query);
  }
  for (const auto& r : requests) {
    const std::string path = r["path"];
    secrets_.add(service_->url().substr(0, service_->url().size() - 1) + path);
  }
  // The program is stopped before the error stream is read for the scan, so the stream is
  // complete.
  program->stop();
  program.reset();
  const std::string error_stream = read_file(stderr_file);
  // Reports from a sanitizer or undefined-behaviour checks in the error stream fail the run.
  for (const char* report : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(error_stream.find(report), std::string::npos) << error_stream;
  secrets_.scan("error stream", error_stream);
  const std::string support_log = read_file(BrowserProgram::data_dir(home.path()) / "vm.log");
  // The cover-art failures during sign-in must have written here, or the scan would read nothing.
  EXPECT_NE(support_log.find("COVER ERROR"), std::string::npos)
      << "the scan would have no support log to read";
  secrets_.scan("support log", support_log);
  for (const auto& e : errors_) secrets_.scan("error text", e);

  // The database survived the load intact.
  sqlite3* db = nullptr;
  const auto db_path = BrowserProgram::data_dir(home.path()) / "vldx.db";
  // Opened read-only so the check cannot change the program's database.
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string integrity;
  // integrity_check answers a single "ok" row when sound. Otherwise each problem row is appended,
  // which makes the comparison fail.
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "";
        return 0;
      },
      &integrity, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(integrity, "ok");
  return summary;
}

TEST_F(FaultRunTest, TwentyLibrariesUnderSeededFaultsEndInstalledOrFailedAndNothingLeaks) {
  ASSERT_FALSE(service_->url().empty()) << service_->ready_line();
  // Two seeds run in turn. errors_ and the scan collect across both before the leaks are reported.
  for (const std::uint64_t seed : {11u, 1u}) {
    const SeedSummary s = run_seed(seed);
    std::string faults;
    int total = 0;
    // Builds a summary such as "cut 3, flip 2, stall(long) 1" and the total of all faults.
    for (const auto& [kind, count] : s.faults) {
      faults += fmt::format("{}{} {}", faults.empty() ? "" : ", ", kind, count);
      total += count;
    }
    std::printf(
        "fault run seed %llu: %d libraries, %d faults injected (%s), %d installed byte-identical, %d failed, "
        "%d removed, %d lost\n",
        static_cast<unsigned long long>(seed), library_count, total, faults.c_str(), s.installed, s.failed,
        s.removed, s.lost);
    EXPECT_EQ(s.lost, 0);
  }
  std::printf("secrets scan: %zu lines, %zu error texts, %zu secrets, %zu leaks\n", secrets_.lines_scanned(),
              errors_.size(), secrets_.secret_count(), secrets_.leaks().size());
  // Each leak the scan found across both seeds is its own failure.
  for (const auto& leak : secrets_.leaks()) ADD_FAILURE() << leak;
}

}  // namespace
}  // namespace vm::testing
