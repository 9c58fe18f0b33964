// The manifest reader on top of the record reader every JSON record of the program uses, so a
// manifest is refused with the same texts as a command argument would be.

#include "updater/manifest.hpp"

#include "json/args.hpp"
#include "json/record_fields.hpp"

namespace vm {
namespace {

Result<PlatformRelease> read_platform_release(const nlohmann::json& value) {
  auto fields = RecordFields::open(value, "PlatformRelease", 2);
  if (!fields) return std::move(fields).take_error();
  PlatformRelease release;
  fields->read_required<std::string>(0, "signature", &read_text, release.signature);
  fields->read_required<std::string>(1, "url", &read_text, release.url);
  if (auto done = std::move(*fields).finish(); !done) return std::move(done).take_error();
  return release;
}

Result<std::map<std::string, PlatformRelease>> read_platforms(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type: {}, expected a map", describe_json(value));
  std::map<std::string, PlatformRelease> platforms;
  for (const auto& [target, entry] : value.items()) {
    auto release = read_platform_release(entry);
    if (!release) return std::move(release).take_error();
    platforms.emplace(target, std::move(*release));
  }
  return platforms;
}

}  // namespace

Result<Manifest> read_manifest(const nlohmann::json& value) {
  // Everything after the version may be left out, in the array form as in the object form.
  auto fields = RecordFields::open(value, "Manifest", 4, /*defaults_trailing=*/true);
  if (!fields) return std::move(fields).take_error();
  Manifest manifest;
  fields->read_required<std::string>(0, "version", &read_text, manifest.version);
  fields->read_or_default<std::string>(1, "notes", &read_text, manifest.notes);
  fields->read_optional<std::string>(2, "pub_date", &read_text, manifest.pub_date);
  fields->read_or_default<std::map<std::string, PlatformRelease>>(3, "platforms", &read_platforms,
                                                                  manifest.platforms);
  if (auto done = std::move(*fields).finish(); !done) return std::move(done).take_error();
  return manifest;
}

}  // namespace vm
