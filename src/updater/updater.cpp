// The service's steps over the shared libcurl client: the manifest as JSON, the release as
// octet-stream gathered in memory, then the signature check and the swap of the executable.

#include "updater/updater.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>

#include "config/deployment.hpp"
#include "http/request.hpp"
#include "json/outside_json.hpp"
#include "updater/executable_swap.hpp"
#include "updater/minisign.hpp"

namespace vm {
namespace {

// A Content-Length is trusted for the first allocation only up to here; the body may still grow.
constexpr std::uint64_t largest_reservation = 256 * 1024 * 1024;

bool is_success(long status) { return status >= 200 && status <= 299; }

const std::string* text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

Result<nlohmann::json> parse_manifest(const std::string& body) {
  auto parsed = parse_outside_json(body);
  if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::move(*value);
  return fail("the update manifest is not JSON: {}", std::get<JsonFault>(parsed).reason);
}

// The release of `target`: from "platforms" when the manifest has that map, else "url" and
// "signature" beside "version".
Result<UpdateRelease> read_release(nlohmann::json manifest, const std::string& target) {
  if (!manifest.is_object()) return fail("the update manifest is not a JSON object");
  const std::string* version = text_member(manifest, "version");
  if (!version) return fail("the update manifest has no \"version\" text");
  UpdateRelease release{*version, {}, {}, {}};

  const nlohmann::json* source = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return fail("the \"platforms\" of the update manifest is not an object");
    const auto entry = platforms->find(target);
    if (entry == platforms->end()) return fail("the update manifest lists no release for {}", target);
    if (!entry->is_object()) return fail("the update manifest's release for {} is not an object", target);
    source = &*entry;
  }
  const std::string* url = text_member(*source, "url");
  const std::string* signature = text_member(*source, "signature");
  if (!url || !signature) {
    return source == &manifest
               ? fail(
                     "the update manifest names no release: it has neither \"platforms\" nor \"url\" "
                     "and \"signature\"")
               : fail("the update manifest's release for {} needs \"url\" and \"signature\" texts", target);
  }
  release.url = *url;
  release.signature = *signature;
  release.manifest = std::move(manifest);
  return release;
}

}  // namespace

std::string release_comment(std::string_view version, std::string_view target) {
  return fmt::format("{} {} {}", config::product_name, version, target);
}

std::string update_target() {
  utsname system{};
  const std::string machine = ::uname(&system) == 0 ? system.machine : "unknown";
  return "linux-" + machine;
}

Updater::Updater(UpdaterSettings settings, SemanticVersion running)
    : settings_(std::move(settings)),
      running_(std::move(running)),
      http_(std::make_unique<HttpClient>(
          HttpClientOptions{.read_timeout = std::nullopt, .extra_ca_file = settings_.extra_ca_file})) {}

Result<Updater> Updater::build(UpdaterSettings settings) {
  const std::string_view address = settings.manifest_url;
  if (address.empty()) return fail("no update manifest address is configured");
  if (!address.starts_with("https://") && !address.starts_with("http://"))
    return fail("the update manifest address is not an http or https address");
  if (settings.executable.empty()) return fail("the path of the program's executable is unknown");
  auto running = parse_semantic_version(settings.running_version);
  if (!running) return std::move(running).take_error();
  return Updater(std::move(settings), std::move(*running));
}

Result<std::optional<UpdateRelease>> Updater::check() const {
  // The manifest comes from another firm's host.
  HttpRequest request;
  request.url = settings_.manifest_url;
  request.headers = {"Accept: application/json"};
  request.want_body = [](const HttpHead& head) { return is_success(head.status); };
  request.body_limit = BodyLimit{settings_.manifest_limit, "the update manifest"};
  const auto response = send_request(*http_, request);
  if (!response) return Error{response.error()};
  if (!is_success(response->head.status))
    return fail("the update manifest request failed with status: {}", response->head.status);

  auto manifest = parse_manifest(response->body);
  if (!manifest) return std::move(manifest).take_error();
  auto release = read_release(std::move(*manifest), settings_.target);
  if (!release) return std::move(release).take_error();
  const auto announced = parse_semantic_version(release->version);
  if (!announced) return fail("the update manifest's version: {}", announced.error());
  if (!version_differs(running_, *announced)) return std::optional<UpdateRelease>();
  return std::optional<UpdateRelease>(std::move(*release));
}

Result<std::string> Updater::download(const UpdateRelease& release,
                                      const UpdateChunkCallback& on_chunk) const {
  // The file is held in memory until it is verified.
  std::string bytes;
  std::optional<std::uint64_t> total;
  long status = 0;
  std::size_t unreported = 0;

  HttpRequest request;
  request.url = release.url;
  request.headers = {"Accept: application/octet-stream"};
  request.want_body = [&](const HttpHead& head) {
    status = head.status;
    total = head.content_length();
    return is_success(status);
  };
  request.body_limit = BodyLimit{settings_.update_limit, "the update file"};
  request.on_body = [&](std::string_view chunk) {
    // The first piece comes only once the announced length is within the bound.
    if (bytes.empty() && total)
      bytes.reserve(static_cast<std::size_t>(std::min(*total, largest_reservation)));
    bytes.append(chunk);
    unreported += chunk.size();
    if (unreported >= update_chunk_size) {
      on_chunk(unreported, total);
      unreported = 0;
    }
    return true;
  };
  const auto response = send_request(*http_, request);
  if (!response) return Error{response.error()};
  if (!is_success(status)) return fail("Download request failed with status: {}", status);
  if (unreported > 0) on_chunk(unreported, total);
  return bytes;
}

Result<void> Updater::download_and_install(const UpdateRelease& release,
                                           const UpdateChunkCallback& on_chunk) const {
  const auto bytes = download(release, on_chunk);
  if (!bytes) return Error{bytes.error()};
  const auto key = read_minisign_public_key(settings_.public_key);
  if (!key) return Error{key.error()};
  const auto comment = verify_minisign_signature(*key, release.signature, *bytes);
  if (!comment) return Error{comment.error()};
  // Any file ever signed with the key verifies; its trusted comment names the version and the
  // target it was signed for, so what is installed is the file of the release the manifest
  // announces, built for this platform. The manifest is not signed and may announce an older
  // release (a withdrawal does), but never pass off another release's or platform's file as it.
  if (const std::string wanted = release_comment(release.version, settings_.target); *comment != wanted)
    return fail("the update file is signed as \"{}\", not as \"{}\"", *comment, wanted);
  return replace_executable(settings_.executable, *bytes);
}

}  // namespace vm
