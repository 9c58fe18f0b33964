// The program's own reading of the release manifest: the announced version, its notes and the
// per-target releases, with the JSON reader's texts for a document that breaks the rules.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vm {

struct PlatformRelease {
  std::string signature;  // base64 of a minisign signature file
  std::string url;
};

struct Manifest {
  std::string version;  // as written, not normalized
  std::string notes;    // empty when the manifest has none
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformRelease> platforms;  // target name to release
};

// Reads an already parsed manifest: an object, or an array of the fields in declared order.
// Keys it does not know are ignored; every "platforms" entry must be a well-formed release.
Result<Manifest> read_manifest(const nlohmann::json& value);

}  // namespace vm
