// Reading the RAR tool's output: the entries of a technical listing, the percentages an
// extraction prints as it goes, and the one top folder an archive's entries share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/archive_records.hpp"

namespace vm {

// The entries of `unrar lt` output (valid UTF-8) in the order listed; lines before the first
// "Name: " line (banner, archive header) are passed over.
std::vector<ArchiveEntry> parse_listing(std::string_view text);

// The first non-empty piece (split at "/" and "\") shared by the names of all entries that are
// not service entries; none when there is no such entry, one lacks a piece, or two differ.
std::optional<std::string> shared_top_folder(const std::vector<ArchiveEntry>& entries);

// Finds the percentages in an extraction's output, fed block by block. A number that a block
// boundary cuts in two is still read whole: the digits that end a block carry over to the next.
class PercentScanner {
 public:
  // The last percentage (0 to 255) in `block` (raw bytes), or none when it holds none.
  std::optional<uint8_t> feed(std::string_view block);

 private:
  std::string carry_;
};

}  // namespace vm
