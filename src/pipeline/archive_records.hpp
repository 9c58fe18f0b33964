// What the RAR tool tells about an archive: a listing with its entries, and the result of an
// extraction; with their JSON forms for the page.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vm {

struct ArchiveEntry {
  std::string name;  // the path inside the archive, as the tool writes it
  uint64_t size = 0;
  std::optional<uint64_t> compressed_size;
  bool is_directory = false;
  bool is_service = false;  // not shown to the page; service entries hold no library files
};

struct ArchiveListing {
  std::string path;
  std::vector<ArchiveEntry> entries;
  uint64_t uncompressed_size = 0;  // every entry's size, directories and service entries included
};

struct ExtractResult {
  std::string archive;
  std::string dest_dir;
  std::optional<std::string> library_dir;  // the one top folder all entries share, if any
  std::string status = "UNPACKED";
};

// Keys in the records' order: name, size, compressedSize, isDirectory / path, entries,
// uncompressedSize / archive, destDir, libraryDir, status.
void to_json(nlohmann::ordered_json& json, const ArchiveEntry& entry);
void to_json(nlohmann::ordered_json& json, const ArchiveListing& listing);
void to_json(nlohmann::ordered_json& json, const ExtractResult& result);

}  // namespace vm
