// The version file is written compact, UTF-8, without a byte-order mark or a final line break;
// reading is strict about form (duplicates, types, trailing text) and lenient about extra keys.

#include "pipeline/version_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "json/args.hpp"
#include "json/outside_json.hpp"
#include "json/record_fields.hpp"

namespace vm {
namespace {

std::string os_text(int code) { return std::system_category().message(code); }

// Parses one JSON value, noting a key repeated in the top-level object the way the argument
// parser does, so the record reader refuses it.
Result<nlohmann::json> parse_marking_repeats(std::string_view text) {
  // JSON has no byte-order mark; nlohmann would skip one silently.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("parse error at line 1, column 1: unexpected byte-order mark");
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  const JsonObserver note = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Spelled out: clang cannot name this enumeration through its alias in a using-enum.
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second && !repeated)
      repeated = parsed.get<std::string>();
    if (event == Event::object_end && depth == 0 && repeated)
      parsed[std::string(duplicate_key_marker)] = *repeated;
  };
  auto parsed = parse_outside_json(text, note);
  if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::move(*value);
  return Error{std::get<JsonFault>(parsed).reason};
}

// The whole content, or none with the system's error code in `error`.
std::optional<std::string> read_whole(const std::filesystem::path& path, int& error) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string content;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (n == 0) return content;
    content.append(block, static_cast<size_t>(n));
  }
}

// Written beside the file under a dot name, then renamed over it: a write that fails (a full
// disk) leaves the earlier file as it was, or none, never an empty or a cut one.
Result<void> write_whole(const std::filesystem::path& path, std::string_view content) {
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return Error{os_text(errno)};
  const auto give_up = [&](int error) {
    ::unlink(temporary.c_str());
    return Error{os_text(error)};
  };
  if (::fchmod(fd.get(), 0644) != 0) return give_up(errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return give_up(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(errno);
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const VersionFile& file) {
  json = nlohmann::ordered_json::object();
  json["prod_num"] = file.prod_num;
  json["name"] = file.name;
  json["version"] = file.version;
  json["display_version"] = file.display_version;
}

Result<void> encode_version_file(const VersionFile& file, std::string& out) {
  try {
    out += nlohmann::ordered_json(file).dump();
  } catch (const nlohmann::json::exception& e) {
    return Error{json_error_text(e)};
  }
  return {};
}

Result<VersionFile> decode_version_file(std::string_view text) {
  auto value = parse_marking_repeats(text);
  if (!value) return std::move(value).take_error();
  auto fields = RecordFields::open(*value, "VersionFile", 4, /*defaults_trailing=*/true);
  if (!fields) return std::move(fields).take_error();
  VersionFile file;
  fields->read_required(0, "prod_num", &read_integer, file.prod_num);
  fields->read_required(1, "name", &read_text, file.name);
  fields->read_or_default(2, "version", &read_text, file.version);
  fields->read_or_default(3, "display_version", &read_text, file.display_version);
  if (auto read = std::move(*fields).finish(); !read) return std::move(read).take_error();
  return file;
}

Result<void> write_version_file(const std::filesystem::path& folder, const VersionFile& file) {
  const auto path = folder / version_file_name;
  std::string content;
  if (auto encoded = encode_version_file(file, content); !encoded)
    return fail("cannot encode {}: {}", path_text(path), encoded.error());
  if (auto written = write_whole(path, content); !written)
    return fail("cannot write {}: {}", path_text(path), written.error());
  return {};
}

Result<std::optional<VersionFile>> load_version_file(const std::filesystem::path& folder) {
  const auto path = folder / version_file_name;
  int error = 0;
  const auto content = read_whole(path, error);
  if (!content) {
    if (error == ENOENT) return std::optional<VersionFile>{};
    return fail("cannot read {}: {}", path_text(path), os_text(error));
  }
  if (!is_valid_utf8(*content))
    return fail("cannot read {}: stream did not contain valid UTF-8", path_text(path));
  auto file = decode_version_file(*content);
  if (!file) return fail("cannot parse {}: {}", path_text(path), file.error());
  return std::optional<VersionFile>(std::move(*file));
}

VersionFile fill_version_defaults(VersionFile file, std::string_view name, std::string_view version,
                                  std::string_view display_version) {
  if (file.name.empty()) file.name = name;
  if (file.version.empty()) file.version = version;
  if (file.display_version.empty()) file.display_version = display_version;
  return file;
}

}  // namespace vm
