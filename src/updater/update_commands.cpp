// Each call builds its own updater from the settings and keeps nothing afterwards, so two calls
// never share state and a failed one leaves nothing behind.

#include "updater/update_commands.hpp"

#include "config/deployment.hpp"
#include "system/executable_path.hpp"
#include "updater/manifest.hpp"
#include "updater/update_status.hpp"
#include "updater/updater.hpp"

namespace vm {
namespace {

Result<Updater> build_updater(const Settings& settings) {
  // Updater::build refuses an empty or non-http(s) manifest address, an empty executable path and
  // a running version that is not a semantic version; each refusal gets this function's prefix.
  auto updater = Updater::build(UpdaterSettings{
      .manifest_url = settings.update_manifest,
      .public_key = settings.update_public_key,
      .extra_ca_file = settings.extra_ca_file,
      .running_version = std::string(config::version),
      .target = update_target(),
      .executable = executable_path(),
  });
  if (!updater) return fail("cannot build the updater: {}", updater.error());
  return updater;
}

nlohmann::ordered_json answer(UpdateState state) {
  return encode_update_status(update_status(std::move(state)));
}

}  // namespace

Result<nlohmann::ordered_json> check_for_update(const Settings& settings) {
  const auto updater = build_updater(settings);
  // The error already carries the prefix, so it is passed on as it is.
  if (!updater) return Error{updater.error()};
  const auto release = updater->check();
  if (!release) return fail("cannot check for an update: {}", release.error());
  // An empty optional means the announced version equals the running one in every part.
  if (!*release) return answer(UpdateUpToDate{});

  // The release's manifest is read again with the stricter record reader, which also supplies the
  // notes; a manifest with no "platforms" map reads as an empty map and is refused below.
  const auto manifest = read_manifest((*release)->manifest);
  if (!manifest) return fail("cannot parse the update manifest: {}", manifest.error());
  const std::string target = update_target();
  if (!manifest->platforms.contains(target))
    return fail("the update manifest announces {} but lists no release for {}", manifest->version, target);
  return answer(UpdateAvailable{manifest->version, manifest->notes});
}

Result<nlohmann::ordered_json> download_update(const Settings& settings, Shell& shell) {
  const auto updater = build_updater(settings);
  if (!updater) return Error{updater.error()};
  const auto release = updater->check();
  if (!release) return fail("cannot check for an update: {}", release.error());
  if (!*release) return answer(UpdateUpToDate{});

  std::uint64_t received = 0;
  // The updater reports the bytes since its last call, so the sum here makes every event carry the
  // running total.
  const auto report = [&](std::size_t length, std::optional<std::uint64_t> total) {
    received += length;
    // An event the page cannot take is lost; the download goes on.
    shell.emit(update_progress_event, answer(UpdateDownloading{received, total}));
  };
  // The dereferenced release is the one check() just found, so download and check always refer to
  // the same manifest.
  if (auto installed = updater->download_and_install(**release, report); !installed)
    return fail("cannot download the update: {}", installed.error());
  return answer(UpdateReadyToRestart{});
}

Result<void> restart_app(Shell& shell) {
  // Returning only happens when the shell's restart came back.
  shell.restart();
  return {};
}

}  // namespace vm
