// The stand-in service's HTTP(S) server: routing, the request log and the /__control/ endpoints.
// Every route goes through one handler, so every request is logged before anything can stall it.
#include "service.hpp"

#include <fmt/format.h>

#include "api_replies.hpp"
#include "download_server.hpp"
#include "multipart.hpp"

namespace vm::demo {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kApiPrefix = "/fernhub/api/1.0/";
constexpr std::string_view kControlPrefix = "/__control/";
constexpr std::string_view kFilesPrefix = "/files/";
// The program's own release: the manifest "latest.json" and the update files, from the files folder.
constexpr std::string_view kDownloadsPrefix = "/downloads/";
// The server rewrites a multipart request's Content-Type under this name, so the body reaches
// the handler raw instead of through the server's own form parser.
constexpr const char* kOriginalTypeHeader = "X-Demo-Original-Content-Type";
// Fault knobs and never-answering paths each hold a thread; leave plenty for everything else.
constexpr std::size_t kWorkerThreads = 64;
// Far beyond any real round trip; a longer wait would only hold a worker thread for nothing.
constexpr double kMaxLatencySeconds = 60;

// substr clamps, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The query is cut from the raw target rather than rebuilt from parsed params, so the log keeps it
// undecoded and in its sent order.
std::string raw_query(const httplib::Request& req) {
  const auto mark = req.target.find('?');
  return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

// For multipart requests the pre-routing hook has replaced Content-Type; this returns the value
// the client actually sent.
std::string request_content_type(const httplib::Request& req) {
  return req.has_header(kOriginalTypeHeader) ? req.get_header_value(kOriginalTypeHeader)
                                             : req.get_header_value("Content-Type");
}

// "libs.php" names an API endpoint; a path with a leading slash is taken as it is.
std::string control_path(const std::string& path) {
  // For example "libs.php" becomes "/fernhub/api/1.0/libs.php", the same full path that handle
  // compares with req.path.
  return starts_with(path, "/") ? path : std::string(kApiPrefix) + path;
}

void reply(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body, r.content_type);
}

void json_answer(httplib::Response& res, int status, const ojson& value) {
  res.status = status;
  res.set_content(value.dump(), "application/json");
}

// Only a non-negative integer counts. A negative, fractional or string value is treated as absent,
// not as an error.
std::optional<std::uint64_t> offset_of(const ojson& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Result<FaultKnobs> read_knobs(const ojson& body) {
  FaultKnobs knobs;
  knobs.close_after = offset_of(body, "close_after");
  knobs.fail_first = offset_of(body, "fail_first").value_or(0);
  if (const auto it = body.find("status"); it != body.end()) {
    // Unlike the offsets, a bad status is rejected, so the control call answers 400.
    if (!it->is_number_integer() || *it < 100 || *it > 599) return fail("status must be an HTTP status");
    knobs.status = it->get<int>();
  }
  knobs.stall_after = offset_of(body, "stall_after");
  // A stall_seconds that is not a number is ignored and the default kept.
  if (const auto it = body.find("stall_seconds"); it != body.end() && it->is_number()) {
    knobs.stall_seconds = it->get<double>();
  }
  knobs.flip_byte_at = offset_of(body, "flip_byte_at");
  knobs.ignore_range = body.value("ignore_range", false);
  knobs.chunked = body.value("chunked", false);
  knobs.not_found = body.value("not_found", false);
  knobs.times = offset_of(body, "times");
  return knobs;
}

}  // namespace

Service::Service(Catalogue catalogue, ServiceOptions options)
    : catalogue_(std::move(catalogue)), options_(std::move(options)) {}

std::string Service::site_root() const {
  // Before bind, port_ is still 0; main prints this only after bind succeeded.
  return fmt::format("{}://{}:{}/", options_.tls_cert.empty() ? "http" : "https", options_.host, port_);
}

Result<void> Service::bind() {
  if (!options_.tls_cert.empty()) {
    // SSLServer derives from Server, so the rest of bind treats both alike through server_.
    server_ = std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(), options_.tls_key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // is_valid is false when the certificate or key could not be loaded.
  if (!server_->is_valid()) return fail("cannot load the TLS certificate or key");
  // The server's task-queue hook hands over ownership of a raw pointer; that is its interface.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // A reply goes out as two writes (head, then body); with Nagle the body would wait some 40 ms for
  // the client's delayed acknowledgement of the head on a kept-alive connection, a latency of its own.
  server_->set_tcp_nodelay(true);
  // The swap has to happen before the route handler sees the request, hence this hook. Returning
  // Unhandled lets the normal routes run afterwards.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (req.is_multipart_form_data()) {
      auto& mutable_req = const_cast<httplib::Request&>(req);
      const auto original = req.get_header_value("Content-Type");
      mutable_req.headers.erase("Content-Type");
      mutable_req.headers.emplace("Content-Type", "application/octet-stream");
      mutable_req.headers.emplace(kOriginalTypeHeader, original);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // One catch-all route per method sends every request through handle, so all routing decisions
  // are made there.
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);
  // Port 0 asks the system for a free port; bind_to_any_port returns that port, or a negative
  // value on failure, which the check below catches.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) return fail("cannot listen on {}:{}", options_.host, options_.port);
  return {};
}

// Blocks the calling thread until stop. bind must have succeeded first, since it creates server_.
void Service::run() { server_->listen_after_bind(); }

// server_ is null until bind creates it, so a stop before bind only reaches control_.
void Service::stop() {
  control_.stop();
  if (server_) server_->stop();
}

void Service::record(const httplib::Request& req, const std::string& query) {
  ojson headers = ojson::object();
  for (const auto& [name, value] : req.headers) {
    // The server adds the peer's and its own address as pseudo-headers; they were never sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT" ||
        name == kOriginalTypeHeader) {
      continue;
    }
    // Content-Type is logged as the client sent it, not as rewritten by the pre-routing hook.
    const auto shown = name == "Content-Type" ? request_content_type(req) : value;
    // Repeated headers are folded into one entry joined by ", "; two Accept lines "a" and "b" log
    // as "a, b".
    if (headers.contains(name)) {
      headers[name] = headers[name].get<std::string>() + ", " + shown;
    } else {
      headers[name] = shown;
    }
  }
  ojson entry;
  entry["method"] = req.method;
  entry["path"] = req.path;
  entry["query"] = query;
  entry["headers"] = std::move(headers);
  // Only the body size is logged; logfile uploads keep their parts through record_logfile.
  entry["body_size"] = req.body.size();
  control_.record_request(std::move(entry));
}

void Service::handle(const httplib::Request& req, httplib::Response& res) {
  // Control calls skip the log, latency, never-answer paths and overrides, so a test can still
  // inspect and reset a stalled service.
  if (starts_with(req.path, kControlPrefix)) return handle_control(req, res);
  const auto query = raw_query(req);
  record(req, query);

  // The round trip to a service far away, before anything else happens; a reset cuts it short.
  if (const auto latency = control_.latency(); latency > 0 && !wait_unless_reset(control_, latency)) {
    res.status = 503;
    return;
  }

  // The predicate rechecks on each wake whether the path is still listed. When the wait returns
  // false, the client gets 503.
  if (control_.never_answers(req.path)) {
    if (!wait_unless_reset(control_, std::nullopt, [&] { return control_.never_answers(req.path); })) {
      res.status = 503;
      return;
    }
  }
  // An override wins over every built-in page, API answer and file, and may add a Location header
  // for redirects.
  if (const auto override_reply = control_.override_for(req.path)) {
    if (!override_reply->location.empty()) res.set_header("Location", override_reply->location);
    return reply(res, Reply{override_reply->status, override_reply->body, override_reply->content_type});
  }

  // Built per request from the bound port, so pages and API answers link back to this server.
  const auto root = site_root();
  if (req.path == "/") return reply(res, site_root_page(catalogue_));
  if (req.path == "/dlg/cart/downloadvm.php") return reply(res, download_page(catalogue_, root, req.params));
  if (starts_with(req.path, kApiPrefix)) {
    const auto endpoint = req.path.substr(kApiPrefix.size());
    // Only a POST to logfile.php goes here; any other method falls through to api_reply with the
    // rest of the API.
    if (endpoint == "logfile.php" && req.method == "POST") return handle_logfile(req, res, query);
    if (const auto answer = api_reply(catalogue_, root, endpoint, req.params)) return reply(res, *answer);
  }
  // The path must be /files/<group>/<name> with a non-empty group. /files/x/a.bin serves a.bin
  // from x, while /files//a.bin or /files/a.bin ends in 404.
  if (starts_with(req.path, kFilesPrefix)) {
    const auto rest = req.path.substr(kFilesPrefix.size());
    const auto slash = rest.find('/');
    if (slash != std::string::npos && slash > 0) {
      return serve_file(catalogue_, control_, req, res, rest.substr(0, slash), rest.substr(slash + 1));
    }
  }
  if (starts_with(req.path, kDownloadsPrefix)) {
    // Everything under /downloads/ is served as group "downloads", with the rest of the path as
    // the name.
    return serve_file(catalogue_, control_, req, res, "downloads", req.path.substr(kDownloadsPrefix.size()));
  }
  res.status = 404;
  res.set_content("not found\n", "text/plain");
}

void Service::handle_logfile(const httplib::Request& req, httplib::Response& res, const std::string& query) {
  const auto content_type = request_content_type(req);
  ojson upload;
  upload["query"] = query;
  upload["content_type"] = content_type;
  upload["parts"] = ojson::array();
  const auto parts = parse_multipart(content_type, req.body);
  if (parts) {
    for (const auto& part : *parts) {
      ojson entry;
      entry["name"] = part.name;
      entry["filename"] = part.filename ? ojson(*part.filename) : ojson(nullptr);
      entry["content_type"] = part.content_type ? ojson(*part.content_type) : ojson(nullptr);
      // Parts are base64-encoded so binary content fits into JSON unchanged.
      entry["content_base64"] = base64(part.content);
      upload["parts"].push_back(std::move(entry));
    }
  } else {
    upload["error"] = parts.error();
  }
  // The upload is recorded before the session check and before any error answer. A test thus sees
  // what the client sent even when the request is refused or malformed.
  control_.record_logfile(std::move(upload));
  // A refusal takes precedence over a parse error, so the client sees the refusal even for a
  // broken body.
  if (auto refused = refuse_session(catalogue_, req.params)) return reply(res, *refused);
  if (!parts)
    return json_answer(res, 400, ojson{{"result", {{"uploaded", false}, {"error", parts.error()}}}});
  json_answer(res, 200, ojson{{"result", {{"uploaded", true}, {"error", ""}}}});
}

void Service::handle_control(const httplib::Request& req, httplib::Response& res) {
  const auto what = req.path.substr(kControlPrefix.size());
  // GET only reads the recorded log, uploads and injections; every change goes through POST.
  if (req.method == "GET" && what == "requests") return json_answer(res, 200, control_.requests());
  if (req.method == "GET" && what == "logfiles") return json_answer(res, 200, control_.logfiles());
  if (req.method == "GET" && what == "injected") return json_answer(res, 200, control_.injections());
  if (req.method == "POST" && what == "reset") {
    control_.reset();
    return json_answer(res, 200, ojson{{"reset", true}});
  }
  if (req.method != "POST" || (what != "faults" && what != "chaos" && what != "endpoint" &&
                               what != "never_answer" && what != "latency")) {
    return json_answer(res, 404, ojson{{"error", "no such control"}});
  }
  // Parsing without exceptions: invalid JSON yields a discarded value instead of throwing.
  const auto body = ojson::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return json_answer(res, 400, ojson{{"error", "body must be a JSON object"}});

  if (what == "faults") {
    const auto file = body.find("file");
    if (file == body.end() || !file->is_string())
      return json_answer(res, 400, ojson{{"error", "\"file\" is required"}});
    auto knobs = read_knobs(body);
    if (!knobs) return json_answer(res, 400, ojson{{"error", knobs.error()}});
    auto name = file->get<std::string>();
    // A file may be named with or without the /files/ prefix; "/files/x/a.bin" and "x/a.bin" set
    // the same faults.
    if (starts_with(name, kFilesPrefix)) name = name.substr(kFilesPrefix.size());
    control_.set_faults(std::move(name), std::move(*knobs));
    return json_answer(res, 200, ojson{{"ok", true}});
  }
  if (what == "latency") {
    const auto seconds = body.find("seconds");
    // The range is checked on the JSON number before conversion, so -1 or 60.5 is refused with
    // 400.
    if (seconds == body.end() || !seconds->is_number() || *seconds < 0 || *seconds > kMaxLatencySeconds)
      return json_answer(res, 400, ojson{{"error", "\"seconds\" must be a number from 0 to 60"}});
    control_.set_latency(seconds->get<double>());
    return json_answer(res, 200, ojson{{"ok", true}});
  }
  if (what == "chaos") {
    auto settings = read_chaos_settings(body);
    if (!settings) return json_answer(res, 400, ojson{{"error", settings.error()}});
    control_.set_chaos(std::move(*settings));
    return json_answer(res, 200, ojson{{"ok", true}});
  }
  // never_answer and endpoint both need a path, widened by control_path before use.
  const auto path = body.find("path");
  if (path == body.end() || !path->is_string())
    return json_answer(res, 400, ojson{{"error", "\"path\" is required"}});
  const auto target = control_path(path->get<std::string>());
  if (what == "never_answer") {
    control_.add_never_answer(target);
    return json_answer(res, 200, ojson{{"ok", true}});
  }
  // With clear set, the override for the path is removed and any other fields are ignored.
  if (body.value("clear", false)) {
    control_.clear_override(target);
    return json_answer(res, 200, ojson{{"ok", true}});
  }
  // Fields left out of the body keep EndpointOverride's defaults.
  EndpointOverride override_reply;
  if (const auto it = body.find("status"); it != body.end()) {
    if (!it->is_number_integer() || *it < 100 || *it > 599)
      return json_answer(res, 400, ojson{{"error", "status must be an HTTP status"}});
    override_reply.status = it->get<int>();
  }
  if (const auto it = body.find("body"); it != body.end()) {
    // A body that is not a string, such as an object, is sent as its JSON text.
    override_reply.body = it->is_string() ? it->get<std::string>() : it->dump();
  }
  if (const auto it = body.find("content_type"); it != body.end() && it->is_string()) {
    override_reply.content_type = it->get<std::string>();
  }
  if (const auto it = body.find("location"); it != body.end() && it->is_string()) {
    override_reply.location = it->get<std::string>();
  }
  control_.set_override(target, std::move(override_reply));
  return json_answer(res, 200, ojson{{"ok", true}});
}

}  // namespace vm::demo
