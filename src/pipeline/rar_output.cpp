// The parsers of the RAR tool's output. They follow the tool's wording ("Name: ", "Type: ",
// "Size: ", "Packed size: ", "Directory", "Service", "NN%") and nothing more of its format.

#include "pipeline/rar_output.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace vm {
namespace {

constexpr std::string_view blanks = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool take_prefix(std::string_view& line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return false;
  line.remove_prefix(prefix.size());
  return true;
}

// Decimal digits with an optional leading "+"; anything else, empty or too large is none.
std::optional<uint64_t> read_size(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits that end `text`, in the shortest form that still reads the same once the next block
// adds digits of its own: leading zeros go, and a run already past 255 stays past it whatever
// follows. Only these digits can be part of a percentage the next block ends.
std::string carried_digits(std::string_view text) {
  size_t start = text.size();
  while (start > 0 && is_digit(text[start - 1])) --start;
  std::string_view digits = text.substr(start);
  if (digits.empty()) return {};
  const size_t significant = digits.find_first_not_of('0');
  if (significant == std::string_view::npos) return "0";
  digits.remove_prefix(significant);
  return digits.size() > 3 ? "256" : std::string(digits);
}

}  // namespace

std::vector<ArchiveEntry> parse_listing(std::string_view text) {
  std::vector<ArchiveEntry> entries;
  std::optional<ArchiveEntry> open;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line.remove_prefix(std::min(line.find_first_not_of(blanks), line.size()));

    if (take_prefix(line, "Name: ")) {
      if (open) entries.push_back(std::move(*open));
      open.emplace();
      open->name = line;
    } else if (!open) {
      continue;
    } else if (take_prefix(line, "Type: ")) {
      const std::string_view type = trim(line);
      open->is_directory = type == "Directory";
      open->is_service = type == "Service";
    } else if (take_prefix(line, "Size: ")) {
      open->size = read_size(line).value_or(0);
    } else if (take_prefix(line, "Packed size: ")) {
      open->compressed_size = read_size(line);
    }
  }
  if (open) entries.push_back(std::move(*open));
  return entries;
}

std::optional<std::string> shared_top_folder(const std::vector<ArchiveEntry>& entries) {
  std::optional<std::string> shared;
  for (const ArchiveEntry& entry : entries) {
    if (entry.is_service) continue;
    std::string_view name = entry.name;
    std::string_view piece;
    while (piece.empty() && !name.empty()) {
      const size_t cut = name.find_first_of("/\\");
      piece = name.substr(0, cut);
      name = cut == std::string_view::npos ? std::string_view{} : name.substr(cut + 1);
    }
    // "." and ".." name no folder inside the destination: joined to it they would name the
    // destination itself or the folder above.
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    if (shared && *shared != piece) return std::nullopt;
    if (!shared) shared = std::string(piece);
  }
  return shared;
}

std::optional<uint8_t> PercentScanner::feed(std::string_view block) {
  const std::string text = carry_ + to_valid_utf8(block);
  std::optional<uint8_t> found;
  for (size_t sign = text.find('%'); sign != std::string::npos; sign = text.find('%', sign + 1)) {
    size_t digits = sign;
    while (digits > 0 && is_digit(text[digits - 1])) --digits;
    if (digits == sign) continue;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data() + digits, text.data() + sign, value);
    if (error == std::errc() && end == text.data() + sign && value <= 255)
      found = static_cast<uint8_t>(value);
  }
  carry_ = carried_digits(text);
  return found;
}

}  // namespace vm
