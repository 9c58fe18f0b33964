// The browser-mode shell over real loopback HTTP, with a small command table of its own: the
// answers of each reply kind, the main thread, the guards, the event stream, the file routes, the
// bounds that keep hostile connections from stalling, bloating or starving it, and the descriptors
// a start that fails leaves behind.

#include "platform/http/browser_shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "support/loopback_socket.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/unused_user.hpp"

namespace vm {
namespace {

using testing::TempDir;
using testing::wait_for;
using testing::write_file;

// What the local commands saw; reset by each test's fixture.
std::atomic<int> calls{0};
// How many count_call calls are inside the call right now, and the highest that number has
// reached. Together they show whether calls ever overlapped.
std::atomic<int> running{0};
std::atomic<int> most_running{0};
// Guards command_threads. count_call appends to it from whichever thread runs it.
std::mutex threads_mutex;
std::vector<std::thread::id> command_threads;

// Raises running, then lifts most_running to at least that value. It records its thread, sleeps,
// and returns the running total of calls. With two overlapping calls, the second sees now == 2 and
// most_running becomes 2.
Result<int64_t> count_call() {
  const int now = ++running;
  int seen = most_running;
  // compare_exchange_weak reloads seen when it fails. The loop ends once the store succeeds or
  // another thread has already stored a value at least as high.
  while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
  }
  {
    std::lock_guard lock(threads_mutex);
    command_threads.push_back(std::this_thread::get_id());
  }
  // Long enough that overlapping calls would meet here.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  --running;
  // Returns 1 on the first call after SetUp, then 2, and so on. The reply test relies on this
  // order.
  return ++calls;
}

// echo hands its argument back. refuse turns its argument into an error. nap sleeps for the given
// milliseconds.
Result<std::string> echo(std::string text) { return text; }
Result<void> refuse(std::string why) { return Error{why}; }
Result<void> nap(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return {};
}

using enum RunsOn;
// The first three commands run on the main thread and the last two on the runtime. Each argument
// is read from the JSON member named by text() or integer().
const Command local_table[] = {
    {"count_call", main_thread, bind<count_call>()},    {"echo", main_thread, bind<echo>(text("text"))},
    {"refuse", main_thread, bind<refuse>(text("why"))}, {"runtime_echo", runtime, bind<echo>(text("text"))},
    {"nap", runtime, bind<nap>(integer("ms"))},
};

// Flushes and rewinds first, so everything written to f since it was opened is read from the
// start, up to EOF.
std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  return out;
}

class BrowserShellTest : public ::testing::Test {
 protected:
  // The counters are globals that outlive each test, so they are zeroed here.
  void SetUp() override {
    calls = 0;
    running = 0;
    most_running = 0;
    command_threads.clear();
    std::filesystem::create_directories(temp_ / "data");
  }

  // Starts the shell's loop on a thread of its own, which plays the program's main thread.
  void start(BrowserShellOptions options = {}) {
    // The data folder defaults to the fixture's own folder. The announcement always goes to the
    // fixture's temporary file, where a test can read it.
    if (options.data_dir.empty()) options.data_dir = temp_ / "data";
    options.announce_to = announced_;
    // Quiet streams are probed often, so a closed listener is noticed quickly.
    if (options.heartbeat == BrowserShellOptions{}.heartbeat)
      options.heartbeat = std::chrono::milliseconds(20);
    // Built in dependency order: the context refers to the shell, and the dispatcher refers to the
    // context. TearDown destroys them in reverse.
    shell_.emplace(std::move(options));
    context_.emplace(Context{states_, settings_, *shell_, runtime_});
    dispatcher_.emplace(*context_, local_table);
    // start() waits until serve() has returned inside run()'s callback on the main thread. Only
    // then does it read port() and build the client.
    std::promise<void> served;
    main_ = std::thread([&] {
      main_id_ = std::this_thread::get_id();
      shell_->run([&] {
        shell_->serve(*dispatcher_);
        served.set_value();
      });
    });
    served.get_future().wait();
    client_.emplace("127.0.0.1", shell_->port());
    client_->set_read_timeout(std::chrono::seconds(30));
  }

  // Returns early when start() never ran. EndsOpenStreamsWhenItStops calls this directly, so the
  // fixture's own call later finds shell_ empty and does nothing. quit() ends run(), which lets
  // the main thread be joined.
  void TearDown() override {
    if (!shell_) return;
    shell_->quit();
    main_.join();
    client_.reset();
    dispatcher_.reset();
    context_.reset();
    shell_.reset();
  }

  // Adds the shell's key header to any headers the caller passes.
  httplib::Headers keyed(httplib::Headers more = {}) const {
    more.emplace("X-Valdrin-Key", shell_->key());
    return more;
  }

  // Posts the body as JSON to the invoke route for the named command.
  httplib::Result invoke(const std::string& name, const std::string& body, httplib::Headers headers) {
    return client_->Post(("/__bridge/invoke/" + name).c_str(), headers, body, "application/json");
  }
  httplib::Result invoke(const std::string& name, const std::string& body) {
    return invoke(name, body, keyed());
  }

  // The origin the shell's own page would send.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(shell_->port()); }

  TempDir temp_;
  // Opened when the fixture is built and closed by its destructor. This keeps it open across
  // TearDown, which may run twice.
  std::FILE* announced_ = std::tmpfile();
  Runtime runtime_;
  States states_{};
  Settings settings_{};
  std::optional<BrowserShell> shell_;
  std::optional<Context> context_;
  std::optional<Dispatcher> dispatcher_;
  std::thread main_;
  std::thread::id main_id_;
  std::optional<httplib::Client> client_;

 public:
  ~BrowserShellTest() override { std::fclose(announced_); }
};

// The announcement line must carry the loopback address, the actual port and a 64-digit lowercase
// hex key in the URL fragment. The key must match key().
TEST_F(BrowserShellTest, AnnouncesItsLoopbackAddressWithAFreshKey) {
  start();
  const std::string line = read_stream(announced_);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex("Valdrin Manager is listening on http://127\\.0\\.0\\.1:(\\d+)/#([0-9a-f]{64})\n")))
      << line;
  EXPECT_EQ(std::stoi(m[1]), shell_->port());
  EXPECT_EQ(m[2], shell_->key());

  // A second start, as after a restart, draws another key.
  BrowserShellOptions other_options;
  // A second shell with default options announces to the same file. Its callback serves and then
  // quits, so run() returns and the thread can be joined.
  other_options.announce_to = announced_;
  BrowserShell other(other_options);
  std::thread other_main([&] {
    other.run([&] {
      other.serve(*dispatcher_);
      other.quit();
    });
  });
  other_main.join();
  EXPECT_NE(other.key(), shell_->key());
  EXPECT_EQ(other.key().size(), 64u);
}

// A success answers 200, an error from the command 422, bad arguments 400 and an unknown name 404.
// The body is always JSON. Names match exactly: "Echo" is not found, and "echo%20" arrives decoded
// as "echo " with its trailing space.
TEST_F(BrowserShellTest, AnswersEachReplyKindWithItsStatusAndAJsonBody) {
  start();
  struct Case {
    std::string name, body;
    int status;
    nlohmann::json answer;
  };
  // The count_call cases expect 1 and then 2 because the counter is reset in SetUp and the cases
  // run in order. An empty body and "{}" both work for a command without arguments.
  const Case cases[] = {
      {"echo", R"({"text":"line\r\nnext \u20ac"})", 200, "line\r\nnext \xE2\x82\xAC"},
      {"runtime_echo", R"({"text":""})", 200, ""},
      {"count_call", "", 200, 1},
      {"count_call", "{}", 200, 2},
      {"refuse", R"({"why":"database error: locked"})", 422, "database error: locked"},
      {"echo", "{}", 400, "invalid args `text` for command `echo`: command echo missing required key text"},
      {"echo", R"({"text":12})", 400,
       "invalid args `text` for command `echo`: invalid type: integer `12`, expected a string"},
      {"echo", R"({"text":)", 400, "invalid args for command `echo`: the arguments are not valid JSON"},
      {"Echo", R"({"text":"x"})", 404, "command Echo not found"},
      {"echo%20", R"({"text":"x"})", 404, "command echo  not found"},
      {"no_such_command", "{}", 404, "command no_such_command not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.body);
    const auto r = invoke(c.name, c.body);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // For the integer case only the shell's own prefix is checked; the rest of the message is
    // passed through unchanged.
    if (c.status == 400 && c.body == R"({"text":12})") {
      // The reader's wording is its own; the shell only has to pass it on whole.
      EXPECT_TRUE(nlohmann::json::parse(r->body).get<std::string>().starts_with(
          "invalid args `text` for command `echo`: "));
    } else {
      EXPECT_EQ(nlohmann::json::parse(r->body), c.answer);
    }
  }
}

// Twelve clients call count_call at once. most_running == 1 shows the calls never overlapped, and
// each recorded thread id must equal the fixture's main thread.
TEST_F(BrowserShellTest, RunsMainThreadCommandsOnTheMainThreadOneAtATime) {
  start();
  constexpr int callers = 12;
  std::vector<std::future<int>> statuses;
  for (int i = 0; i < callers; ++i) {
    // Each caller uses its own client and connection, so the requests can arrive at the server
    // together.
    statuses.push_back(std::async(std::launch::async, [&] {
      httplib::Client c("127.0.0.1", shell_->port());
      const auto r = c.Post("/__bridge/invoke/count_call", keyed(), "{}", "application/json");
      return r ? r->status : -1;
    }));
  }
  for (auto& s : statuses) EXPECT_EQ(s.get(), 200);
  EXPECT_EQ(calls, callers);
  EXPECT_EQ(most_running, 1);
  std::lock_guard lock(threads_mutex);
  for (const auto id : command_threads) EXPECT_EQ(id, main_id_);
}

TEST_F(BrowserShellTest, RefusesForeignRequestsBeforeAnyCommandRuns) {
  start();
  const std::string port = std::to_string(shell_->port());
  // The wrong key has the key's length but uses a single character that differs from the key's
  // first one, so it cannot equal the key. For a key starting with 'a', it is all 'b's.
  const std::string wrong_key(shell_->key().size(), shell_->key()[0] == 'a' ? 'b' : 'a');
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no key", {}},
      {"a wrong key of the right length", {{"X-Valdrin-Key", wrong_key}}},
      {"the key with a character more", {{"X-Valdrin-Key", shell_->key() + "0"}}},
      {"the key in the wrong header", {{"X-Key", shell_->key()}}},
      {"a host name for loopback", keyed({{"Host", "localhost:" + port}})},
      {"another port", keyed({{"Host", "127.0.0.1:1"}})},
      {"no port", keyed({{"Host", "127.0.0.1"}})},
      {"a foreign origin", keyed({{"Origin", "http://evil.example"}})},
      {"an opaque origin", keyed({{"Origin", "null"}})},
      {"the loopback name as origin", keyed({{"Origin", "http://localhost:" + port}})},
      {"https for the origin", keyed({{"Origin", "https://127.0.0.1:" + port}})},
  };
  // Each refusal must be 403 without a CORS allow header. calls stays 0, so no command ran for any
  // of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = invoke("count_call", "{}", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(calls, 0);

  // The event stream needs the key too. The page is served without a key, yet a foreign origin is
  // still refused.
  const auto events = client_->Get("/__bridge/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
  const auto page = client_->Get("/", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);

  // The page's own origin, and no origin at all, are let through.
  const auto same = invoke("count_call", "{}", keyed({{"Origin", origin()}}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(calls, 1);
}

// The stream without its heartbeat comments.
std::string events_only(const std::string& stream) {
  std::string out;
  for (size_t at = 0; at < stream.size();) {
    const size_t end = stream.find("\n\n", at);
    const size_t next = end == std::string::npos ? stream.size() : end + 2;
    // A frame that starts with ":\n\n" ends at that first blank line, so this comparison matches
    // only a whole heartbeat.
    if (stream.compare(at, 3, ":\n\n") != 0) out.append(stream, at, next - at);
    at = next;
  }
  return out;
}

// Reads one event stream on a thread of its own until `wanted` bytes of events have come.
class StreamReader {
 public:
  // The reader thread stops when the receiver returns false, when the server ends the stream, or
  // after the 30-second read timeout. The destructor joins, so the reader must end in one of these
  // ways.
  StreamReader(uint16_t port, httplib::Headers headers, size_t wanted) : wanted_(wanted) {
    thread_ = std::thread([this, port, headers] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(std::chrono::seconds(30));
      c.Get(
          "/__bridge/events", headers,
          [this](const httplib::Response& r) {
            std::lock_guard lock(mutex_);
            content_type_ = r.get_header_value("Content-Type");
            return true;
          },
          [this](const char* data, size_t size) {
            std::lock_guard lock(mutex_);
            text_.append(data, size);
            // Only event bytes count toward wanted, so heartbeats arriving in between cannot end
            // the read early.
            return events_only(text_).size() < wanted_;
          });
      done_ = true;
    });
  }
  ~StreamReader() { thread_.join(); }

  std::string text() {
    std::lock_guard lock(mutex_);
    return events_only(text_);
  }
  std::string content_type() {
    std::lock_guard lock(mutex_);
    return content_type_;
  }
  bool done() const { return done_; }

 private:
  size_t wanted_;
  std::mutex mutex_;
  std::string text_, content_type_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The name carries non-ASCII bytes, a newline and quotes. dump() writes the newline as an escape,
// so the data line stays one line.
TEST_F(BrowserShellTest, EventsReachEveryListenerAsWholeFrames) {
  start();
  const nlohmann::json payload = {{"prod_num", 12},
                                  {"status", "EXTRACTING"},
                                  {"name",
                                   "Stra\xC3\x9F"
                                   "e\n\"x\""}};
  const std::string frame = "event: download://library-status\ndata: " + payload.dump() + "\n\n";
  constexpr int threads = 4, per_thread = 50;
  // 201 frames: the first emit, seen by both readers, plus 4 × 50 from the emitter threads.
  const size_t everything = frame.size() * (1 + threads * per_thread);

  // Each listener asks for compressed content, as browsers do; the stream must come plain.
  StreamReader first(shell_->port(), keyed({{"Accept-Encoding", "gzip, deflate, br"}}), everything);
  StreamReader second(shell_->port(), keyed(), frame.size());
  // Both readers must be registered before the first emit, or they would miss it.
  ASSERT_TRUE(wait_for([&] { return shell_->event_listener_count() == 2; }));

  shell_->emit("download://library-status", payload);
  // second wanted a single frame, so it disconnects. The listener count must then drop to 1, which
  // the short heartbeat set in start() makes noticeable.
  ASSERT_TRUE(wait_for([&] { return second.done(); }));
  EXPECT_EQ(second.text(), frame);
  EXPECT_EQ(second.content_type(), "text/event-stream");
  ASSERT_TRUE(wait_for([&] { return shell_->event_listener_count() == 1; })) << "a closed listener stays";

  // Four threads emit at once. first must receive 201 whole frames back to back, so frames from
  // different threads never interleave.
  std::vector<std::thread> emitters;
  for (int t = 0; t < threads; ++t)
    emitters.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) shell_->emit("download://library-status", payload);
    });
  for (auto& t : emitters) t.join();
  ASSERT_TRUE(wait_for([&] { return first.done(); }));
  std::string expected;
  for (int i = 0; i < 1 + threads * per_thread; ++i) expected += frame;
  EXPECT_EQ(first.text(), expected);
}

// The reader wants a single byte, but none arrives. Its stream ends only because stopping the
// shell closes it.
TEST_F(BrowserShellTest, EndsOpenStreamsWhenItStops) {
  start();
  auto reader = std::make_unique<StreamReader>(shell_->port(), keyed(), 1);
  ASSERT_TRUE(wait_for([&] { return shell_->event_listener_count() == 1; }));
  TearDown();
  ASSERT_TRUE(wait_for([&] { return reader->done(); }));
  EXPECT_EQ(reader->text(), "");
}

// The ".PNG" file is served as image/png, and "." is accepted while "..", the escaping link,
// relative paths and the folder itself are refused. The key travels as a query parameter, and
// without it the request is refused.
TEST_F(BrowserShellTest, ServesOnlyFilesThatLieInTheDataFolder) {
  write_file(temp_ / "data" / "cover.PNG", "\x89PNG bytes");
  write_file(temp_ / "secret.txt", "not for the page");
  std::filesystem::create_directory_symlink(temp_.path(), temp_ / "data" / "escape");
  start();
  const auto get = [&](const std::filesystem::path& path, const std::string& key) {
    return client_->Get("/__asset", httplib::Params{{"path", path.string()}, {"key", key}},
                        httplib::Headers{});
  };
  struct Case {
    std::filesystem::path path;
    int status;
  };
  const Case cases[] = {
      {temp_ / "data" / "cover.PNG", 200},
      {temp_ / "data" / "." / "cover.PNG", 200},
      {temp_ / "data" / "missing.png", 404},
      {temp_ / "secret.txt", 403},
      {temp_ / "data" / ".." / "secret.txt", 403},
      {temp_ / "data" / "escape" / "secret.txt", 403},
      {temp_ / "data", 403},
      {"data/cover.PNG", 403},
      {"/etc/passwd", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto r = get(c.path, shell_->key());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, "\x89PNG bytes");
      EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    } else {
      // A refused answer must never carry the outside file's contents.
      EXPECT_EQ(r->body.find("not for the page"), std::string::npos);
    }
  }
  const auto keyless = get(temp_ / "data" / "cover.PNG", "");
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->status, 403);
}

// page_files replaces the built-in page. These routes answer without any key header, and an
// unknown key gives 404.
TEST_F(BrowserShellTest, ServesThePageFilesWithoutTheKey) {
  BrowserShellOptions options;
  options.page_files = [](std::string_view key) -> std::optional<PageFile> {
    if (key == "/index.html") return PageFile{"text/html; charset=utf-8", "<p>page</p>"};
    if (key == "/assets/app.js") return PageFile{"text/javascript", "run()"};
    return std::nullopt;
  };
  start(std::move(options));
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/index.html", 200, "<p>page</p>"},
      {"/assets/app.js", 200, "run()"},
      {"/assets/missing.js", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = client_->Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

// "/" and every embedded file are served with their own content type. Unknown paths, those with a
// trailing slash and an encoded "..", give 404.
TEST_F(BrowserShellTest, ServesTheEmbeddedPageByDefault) {
  start();
  const EmbeddedFile* start_page = find_embedded_file("/");
  ASSERT_NE(start_page, nullptr);
  const auto r = client_->Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), start_page->content_type);
  EXPECT_EQ(r->body, start_page->bytes);

  for (const EmbeddedFile& file : embedded_files()) {
    SCOPED_TRACE(file.key);
    const auto each = client_->Get(std::string(file.key));
    ASSERT_TRUE(each);
    EXPECT_EQ(each->status, 200);
    EXPECT_EQ(each->get_header_value("Content-Type"), file.content_type);
    EXPECT_EQ(each->body, file.bytes);
  }
  for (const char* path : {"/missing.js", "/assets/", "/index.html/", "/%2e%2e/etc/passwd", "/etc/passwd"}) {
    SCOPED_TRACE(path);
    const auto unknown = client_->Get(path);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
  }
}

TEST_F(BrowserShellTest, FolderPickerAnswersNothingOnTheMainThread) {
  start();
  std::promise<std::pair<std::optional<std::filesystem::path>, std::thread::id>> answer;
  // post() runs the lambda on the main loop. The picker in this shell answers nullopt, and its
  // callback also runs on the main thread.
  shell_->post([&] {
    shell_->pick_folder("Choose", std::filesystem::path("/tmp"),
                        [&](std::optional<std::filesystem::path> folder) {
                          answer.set_value({folder, std::this_thread::get_id()});
                        });
  });
  const auto [folder, thread] = answer.get_future().get();
  EXPECT_FALSE(folder);
  EXPECT_EQ(thread, main_id_);
}

// A plain client socket, for heads no HTTP library would send and for connections that stall.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) : fd_(testing::connect_to_loopback(port)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The move leaves -1 behind so only one object closes the socket. vector<RawConnection> needs
  // this when it grows.
  RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawConnection(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // False once the server has closed the connection.
  bool send_all(std::string_view bytes) {
    // Loops over partial sends. MSG_NOSIGNAL makes a closed peer an error return instead of a
    // SIGPIPE that would end the process.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Whether the server has answered or closed, without waiting.
  bool heard_from_server() {
    // Zero timeout: readable means the server sent data or closed, and nothing is consumed.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // What the server sends until `enough` holds of it or the server closes; each wait for more is
  // bounded by the test's ordinary wait.
  template <typename Enough>
  std::string read_until(Enough enough) {
    std::string text;
    char buffer[4096];
    while (!enough(text)) {
      pollfd p{fd_, POLLIN, 0};
      // A 30-second silence stops reading without marking the connection closed. Only recv
      // returning 0 or less sets closed_.
      if (::poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  std::string read_to_end() {
    return read_until([](const std::string&) { return false; });
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool closed_ = false;
};

// The text up to the first CRLF, or the whole reply if it has none.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Up to 100 header lines and 64 KiB of head are served, and the connection stays open afterwards.
// One more line or one more byte gets 431 and a close.
TEST_F(BrowserShellTest, HeadsPastTheirBoundsAreRefusedAndTheConnectionClosed) {
  BrowserShellOptions options;
  options.page_files = [](std::string_view path) -> std::optional<PageFile> {
    if (path == "/") return PageFile{"text/html", "<p>page</p>"};
    return std::nullopt;
  };
  start(std::move(options));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(shell_->port()) + "\r\n";
  struct Case {
    const char* what;
    size_t lines;  // header lines, the Host among them
    size_t bytes;  // the whole head, the last line padded to it; 0 leaves it as it is
    bool served;
  };
  const Case cases[] = {
      {"100 lines", 100, 0, true},
      {"101 lines", 101, 0, false},
      {"64 KiB", 2, 64 * 1024, true},
      {"a byte more", 2, 64 * 1024 + 1, false},
      {"many times more", 2, 100 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string head = "GET / HTTP/1.1\r\n" + host;
    // Adds lines numbered 2 to lines−1. With Host and X-Pad that makes `lines` header lines: for
    // 100, that is 98 + 2. The request line is not counted.
    for (size_t i = 2; i < c.lines; ++i) head += "X-Line-" + std::to_string(i) + ": v\r\n";
    const std::string last = "X-Pad: ";
    // The pad is bytes minus the head so far, minus "X-Pad: " (7), minus the 4 bytes of
    // "\r\n\r\n", so the head reaches exactly bytes. When bytes is 0, a single 'x' is used.
    const size_t pad = c.bytes == 0 ? 1 : c.bytes - head.size() - last.size() - 4;
    head += last + std::string(pad, 'x') + "\r\n\r\n";
    if (c.bytes != 0) {
      ASSERT_EQ(head.size(), c.bytes);
    }

    RawConnection connection(shell_->port());
    ASSERT_TRUE(connection.send_all(head));
    if (c.served) {
      const std::string reply =
          connection.read_until([](const std::string& text) { return text.ends_with("<p>page</p>"); });
      EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
      EXPECT_FALSE(connection.closed());
    } else {
      const std::string reply = connection.read_to_end();
      EXPECT_EQ(status_line(reply), "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_TRUE(connection.closed());
    }
  }
}

// Sends header lines until the server answers, the send fails or 64 MiB have gone. The server must
// answer 431, close, and grow the peak memory by less than 8 MiB.
TEST_F(BrowserShellTest, AnEndlessHeadIsRefusedWithoutGrowingTheProgram) {
  start();
  // The peak so far becomes the resident size now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto before = testing::peak_memory();

  RawConnection connection(shell_->port());
  ASSERT_TRUE(
      connection.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell_->port()) + "\r\n"));
  // Each line is 8 + 4086 + 2 = 4096 bytes.
  const std::string line = "X-Fill: " + std::string(4086, 'x') + "\r\n";
  constexpr size_t most = 64 * 1024 * 1024;
  size_t sent = 0;
  while (sent < most && !connection.heard_from_server() && connection.send_all(line)) sent += line.size();
  const std::string reply = connection.read_to_end();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 431 Request Header Fields Too Large") << sent << " bytes sent";
  EXPECT_TRUE(connection.closed());
  EXPECT_LT(testing::peak_memory() - before, 8u * 1024 * 1024);
}

// 2000 connections each send an unfinished head. Commands of both kinds must still answer, and
// none of the 2000 may be closed or answered meanwhile.
TEST_F(BrowserShellTest, CommandsAnswerWhileThousandsOfConnectionsNeverFinishTheirHead) {
  constexpr size_t crowd = 2000;
  // The test holds both ends of every connection.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // The process holds both ends of each connection, hence 2 × 2000, plus 256 for everything else.
  if (files.rlim_max < 2 * crowd + 256) GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

  BrowserShellOptions options;
  // None may be closed for its silence while the test runs.
  options.silence_timeout = std::chrono::seconds(600);
  start(std::move(options));
  const std::string unfinished =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell_->port()) + "\r\nX-Sl";
  std::vector<RawConnection> slow;
  // Reserved so that adding connections never moves the ones already open.
  slow.reserve(crowd);
  for (size_t i = 0; i < crowd; ++i) {
    slow.emplace_back(shell_->port());
    ASSERT_TRUE(slow.back().connected()) << i;
    ASSERT_TRUE(slow.back().send_all(unfinished)) << i;
  }

  for (const char* command : {"echo", "runtime_echo"}) {
    SCOPED_TRACE(command);
    const auto r = invoke(command, R"({"text":"through"})");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"("through")");
  }
  // They were held, not dropped to make room.
  size_t heard = 0;
  // Nothing readable means the server neither answered nor closed any of them.
  for (auto& connection : slow) heard += connection.heard_from_server() ? 1 : 0;
  EXPECT_EQ(heard, 0u);
}

// With a one-second silence limit, both a connection that sends nothing and one stuck mid-head are
// closed with no reply at all.
TEST_F(BrowserShellTest, AConnectionThatStaysSilentIsClosed) {
  BrowserShellOptions options;
  options.silence_timeout = std::chrono::seconds(1);
  start(std::move(options));
  for (const std::string sent : {"", "GET / HTTP/1.1\r\nHost: 127.0.0.1"}) {
    SCOPED_TRACE(sent);
    RawConnection connection(shell_->port());
    ASSERT_TRUE(connection.send_all(sent));
    EXPECT_EQ(connection.read_to_end(), "");
    EXPECT_TRUE(connection.closed());
  }
}

// The nap takes 2.5 s, longer than the one-second limit, and the stream gets no heartbeat for 60
// s. Both must survive: the call answers 200, and the stream still gets the later frame.
TEST_F(BrowserShellTest, ACallOrAStreamThatWaitsOnTheProgramIsNotClosedForSilence) {
  BrowserShellOptions options;
  options.silence_timeout = std::chrono::seconds(1);
  // No heartbeat within the wait: the stream stays silent the whole time.
  options.heartbeat = std::chrono::seconds(60);
  start(std::move(options));
  const std::string frame = event_frame("after-the-nap", nullptr);
  StreamReader reader(shell_->port(), keyed(), frame.size());
  ASSERT_TRUE(wait_for([&] { return shell_->event_listener_count() == 1; }));

  // Longer than the server waits for a silent client.
  const auto r = invoke("nap", R"({"ms":2500})");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);

  shell_->emit("after-the-nap", nullptr);
  ASSERT_TRUE(wait_for([&] { return reader.done(); }));
  EXPECT_EQ(reader.text(), frame);
}

// The descriptors open in this process, below `bound`.
std::set<int> open_descriptors(int bound) {
  std::set<int> open;
  for (int fd = 0; fd < bound; ++fd)
    if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
  return open;
}

// What the child's standard error opened: one descriptor at each write, as another thread may open
// one at any moment, and the number it got is the lowest free one.
std::vector<int> opened_while_writing;

// The write hook for the replaced standard error. Each descriptor it opens stays open and is
// recorded, so fail_to_serve counts it as expected. It returns what write returned.
ssize_t open_and_pass_on(void*, const char* text, size_t size) {
  const int fd = ::open("/dev/null", O_RDONLY);
  if (fd >= 0) opened_while_writing.push_back(fd);
  return ::write(STDERR_FILENO, text, size);
}

// How a start of the server is made to fail in a death test's child, and the reason it then gives.
struct StartFailure {
  const char* name;
  bool needs_root;
  void (*impose)();
  const char* reason;
};

// Gives each parameter its name in test output.
void PrintTo(const StartFailure& failure, std::ostream* out) { *out << failure.name; }

// Writes the message and exits with 3 without running exit handlers. The death test, which expects
// 0, then fails with this text in its output.
[[noreturn]] void cannot_impose(std::string_view what) {
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, what.data(), what.size());
  std::_Exit(3);
}

// The library closes the socket it was handed when its thread cannot start.
void no_thread_to_spare() {
  // A user with no other process, allowed no more threads than this process has.
  if (!testing::become_user_of_one_process(testing::unused_user()))
    cannot_impose("cannot become a user with a process limit\n");
}

// It leaves the socket open when it cannot make a descriptor of its own, and the shell must then
// close it: the two lowest free numbers are left below the limit, one for the socket and one more,
// so the library runs out on its own.
void two_descriptors_to_spare() {
  // Scans upward until two free numbers are found and sets the limit just past the second. With
  // 0–3 open, 4 free, 5 open and 6 free, the limit becomes 7.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) cannot_impose("cannot read the limit of open files\n");
  int free_seen = 0;
  rlim_t fd = 0;
  for (; fd < files.rlim_cur && free_seen < 2; ++fd)
    if (fcntl(static_cast<int>(fd), F_GETFD) == -1) ++free_seen;
  files.rlim_cur = fd;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) cannot_impose("cannot lower the limit of open files\n");
}

// Runs each start failure as a death test, in a child process so the lowered limits stay there.
class BrowserShellStartFailure : public BrowserShellTest, public ::testing::WithParamInterface<StartFailure> {
 protected:
  // The style is saved only after a possible skip, so TearDown restores it only when it was
  // changed.
  void SetUp() override {
    if (GetParam().needs_root && geteuid() != 0)
      GTEST_SKIP() << "becoming a user with a process limit needs root";
    BrowserShellTest::SetUp();
    // A fresh process: a fork of this one could inherit a lock that another thread holds.
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override {
    if (!style_.empty()) GTEST_FLAG_SET(death_test_style, style_);
    BrowserShellTest::TearDown();
  }

  // In the child: serve() fails, then the child exits 0 when the descriptors open are those it
  // found plus those opened meanwhile, none closed that it does not own and none of its own left.
  [[noreturn]] void fail_to_serve() {
    // No data folder: its descriptor would be the shell's to keep.
    shell_.emplace(BrowserShellOptions{});
    // Context and dispatcher are rebuilt over the new shell, in the same order as start().
    context_.emplace(Context{states_, settings_, *shell_, runtime_});
    dispatcher_.emplace(*context_, local_table);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Caps the scan at 2^20 numbers.
    const int bound = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
    const std::set<int> before = open_descriptors(bound);

    // Limits are imposed after the snapshot, and standard error is replaced after that, so all of
    // these descriptors count as found before serve().
    GetParam().impose();
    stderr = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, &open_and_pass_on, nullptr, nullptr});
    if (!stderr) cannot_impose("cannot replace the standard error\n");
    // Unbuffered, so each write reaches the hook at once.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    shell_->serve(*dispatcher_);

    std::set<int> expected = before;
    expected.insert(opened_while_writing.begin(), opened_while_writing.end());
    const std::set<int> after = open_descriptors(bound);
    // Exit 0 means nothing was closed that the child did not own, and nothing the shell opened was
    // left open.
    if (after == expected) std::_Exit(0);
    const auto text = [](const std::set<int>& fds) {
      std::string out;
      for (const int fd : fds) out += " " + std::to_string(fd);
      return out;
    };
    const std::string report = "\nexpected open:" + text(expected) + "\nopen:" + text(after) + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, report.data(), report.size());
    std::_Exit(1);
  }

  std::string style_;
};

// The child must exit 0 and print the start error on its standard error, ending with the case's
// reason.
TEST_P(BrowserShellStartFailure, ClosesItsSocketOnceAndNoDescriptorItDoesNotOwn) {
  EXPECT_EXIT(
      fail_to_serve(), ::testing::ExitedWithCode(0),
      std::string("cannot start the loopback server on 127\\.0\\.0\\.1:[0-9]+: ") + GetParam().reason);
}

// NoThread needs root to switch users; NoDescriptor does not. Each case's name becomes its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Ways, BrowserShellStartFailure,
    ::testing::Values(StartFailure{"NoThread", true, &no_thread_to_spare, "Resource temporarily unavailable"},
                      StartFailure{"NoDescriptor", false, &two_descriptors_to_spare, "Too many open files"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vm
