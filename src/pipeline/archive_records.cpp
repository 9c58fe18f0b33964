// JSON forms of the archive records, with the key order the page reads them in.

#include "pipeline/archive_records.hpp"

namespace vm {

// The optional compressed size is written as null, not left out, so every entry carries the same
// four keys; is_service is never written, and the page filters nothing itself.
void to_json(nlohmann::ordered_json& json, const ArchiveEntry& entry) {
  json = nlohmann::ordered_json::object();
  json["name"] = entry.name;
  json["size"] = entry.size;
  json["compressedSize"] = entry.compressed_size ? nlohmann::ordered_json(*entry.compressed_size) : nullptr;
  json["isDirectory"] = entry.is_directory;
}

void to_json(nlohmann::ordered_json& json, const ArchiveListing& listing) {
  // Starting from an empty ordered object fixes the key order to the order of assignment; entries
  // go through the ArchiveEntry form above, in the listing's order.
  json = nlohmann::ordered_json::object();
  json["path"] = listing.path;
  json["entries"] = listing.entries;
  json["uncompressedSize"] = listing.uncompressed_size;
}

void to_json(nlohmann::ordered_json& json, const ExtractResult& result) {
  json = nlohmann::ordered_json::object();
  json["archive"] = result.archive;
  json["destDir"] = result.dest_dir;
  // A missing library folder is null, so the key is always present.
  json["libraryDir"] = result.library_dir ? nlohmann::ordered_json(*result.library_dir) : nullptr;
  json["status"] = result.status;
}

}  // namespace vm
