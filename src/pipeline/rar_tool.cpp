// Running `unrar`: "lt" for a technical listing, "x" to extract with full paths; both with
// "-p-" (never ask for a password) and "--" so an archive name starting with a dash stays a name.

#include "pipeline/rar_tool.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "pipeline/rar_output.hpp"

namespace vm {
namespace {

// Looked for in standard output even when the tool exits successfully.
constexpr std::string_view not_rar_text = "is not RAR archive";

// Messages name only the tool's file name, not its full path.
std::string tool_name(const std::filesystem::path& tool) { return path_text(tool.filename()); }

std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  // The Linux `/proc/self/exe` link; if it cannot be read, the lookup goes only by the variable.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path();
}

// A regular file, through symbolic links (the build links the system's tool beside the program).
bool is_existing_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool is_existing_dir(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

std::string format_spawn_error(const std::filesystem::path& tool, std::string_view system_text) {
  return fmt::format("failed to run {}: {}", tool_name(tool), system_text);
}

std::string format_exit_error(const std::filesystem::path& tool, const ExitStatus& status,
                              std::string_view error_output) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const size_t first = error_output.find_first_not_of(blanks);
  // Blank or empty error output gives the short form, for example "unrar exited with <status>"
  // with no trailing colon.
  if (first == std::string_view::npos)
    return fmt::format("{} exited with {}", tool_name(tool), describe_exit_status(status));
  const std::string_view trimmed =
      error_output.substr(first, error_output.find_last_not_of(blanks) - first + 1);
  return fmt::format("{} exited with {}: {}", tool_name(tool), describe_exit_status(status), trimmed);
}

Result<std::filesystem::path> find_unrar_in(std::optional<std::string> variable,
                                            const std::optional<std::filesystem::path>& executable_dir) {
  // A set, non-empty variable decides alone: if it points wrongly, the lookup fails instead of
  // falling back to the tool beside the program. An empty variable counts as unset.
  if (variable && !variable->empty()) {
    std::filesystem::path candidate(*variable);
    // A directory is taken to contain the tool, so the file name is appended.
    if (is_existing_dir(candidate)) candidate /= unrar_file_name;
    if (is_existing_file(candidate)) return candidate;
    return fail("VLDX_UNRAR_PATH does not point at a `{}` executable ({})", unrar_file_name,
                path_text(candidate));
  }
  if (executable_dir) {
    const auto beside = *executable_dir / unrar_file_name;
    if (is_existing_file(beside)) return beside;
  }
  return fail(
      "VLDX_UNRAR_PATH is not set and no `{0}` binary sits next to the application; set VLDX_UNRAR_PATH to "
      "the `{0}` binary or to the directory containing it",
      unrar_file_name);
}

Result<std::filesystem::path> find_unrar() {
  const char* variable = std::getenv(std::string(unrar_path_variable).c_str());
  return find_unrar_in(variable ? std::optional<std::string>(variable) : std::nullopt, executable_dir());
}

Result<ArchiveListing> unrar_list(const std::filesystem::path& tool, const std::filesystem::path& archive) {
  auto run = run_and_capture(tool, {"lt", "-p-", "-c-", "--", archive.string()});
  // A spawn failure and a nonzero exit are reported in different wordings, and in the latter the
  // tool's error output is appended.
  if (!run) return Error{format_spawn_error(tool, run.error())};
  if (!run->status.success()) return Error{format_exit_error(tool, run->status, to_valid_utf8(run->err))};

  const std::string output = to_valid_utf8(run->out);
  // Checked only after a successful exit, so this wording replaces an otherwise empty listing.
  if (output.find(not_rar_text) != std::string::npos)
    return fail("unrar: {} is not RAR archive", path_text(archive));

  ArchiveListing listing;
  listing.path = path_text(archive);
  listing.entries = parse_listing(output);
  // Sums every entry, directories and service entries included; an entry whose size did not parse
  // adds 0.
  for (const ArchiveEntry& entry : listing.entries) listing.uncompressed_size += entry.size;
  return listing;
}

Result<ExtractResult> unrar_extract(const std::filesystem::path& tool, const std::filesystem::path& archive,
                                    const std::filesystem::path& dest_dir,
                                    const ExtractionProgress& progress) {
  std::error_code created;
  // An existing directory is no error; only a failed creation stops the extraction before the tool
  // starts.
  std::filesystem::create_directories(dest_dir, created);
  if (created) return fail("cannot create {}: {}", path_text(dest_dir), created.message());

  // "-o+" lets the tool overwrite files already at the destination without asking.
  auto process = PipedProcess::start(tool, {"x", "-o+", "-p-", "--", archive.string(), dest_dir.string()});
  if (!process) return Error{format_spawn_error(tool, process.error())};

  // Standard output is read in 4096-byte blocks as it comes, keeping only the scanner's few
  // carried characters, however long the tool talks; standard error is small and kept whole.
  PercentScanner scanner;
  std::optional<uint8_t> reported;
  std::string error_output;
  auto drained = process->drain(
      [&](std::string_view block) {
        // Only the last percentage of each block reaches `progress`; `reported` keeps the latest
        // one for the failure message.
        if (const auto percent = scanner.feed(block)) {
          reported = percent;
          progress(*percent);
        }
      },
      [&](std::string_view bytes) { error_output.append(bytes); });
  if (!drained) {
    // The child is killed and reaped so none is left behind; the wait's own result is ignored
    // because the drain error is what gets reported.
    process->kill();
    (void)process->wait();
    return Error{format_spawn_error(tool, drained.error())};
  }
  const auto status = process->wait();
  if (!status) return Error{format_spawn_error(tool, status.error())};

  if (!status->success()) {
    // Error output that is not UTF-8 says nothing we could show.
    const std::string exit_error =
        format_exit_error(tool, *status, is_valid_utf8(error_output) ? error_output : "");
    // For example: "unrar exited with <status>: <text> (42% into /a/b.rar)".
    if (reported) return fail("{} ({}% into {})", exit_error, *reported, path_text(archive));
    return fail("{} (nothing extracted from {})", exit_error, path_text(archive));
  }

  ExtractResult result;
  result.archive = path_text(archive);
  result.dest_dir = path_text(dest_dir);
  // Runs the tool a second time. A failed listing does not fail the extraction; `library_dir` is
  // then simply left unset.
  if (auto listing = unrar_list(tool, archive)) {
    if (const auto folder = shared_top_folder(listing->entries)) {
      const auto library_dir = dest_dir / *folder;
      // Set only when the shared top folder really exists under the destination after extraction.
      if (is_existing_dir(library_dir)) result.library_dir = path_text(library_dir);
    }
  }
  return result;
}

Result<ArchiveListing> list_archive_blocking(const std::filesystem::path& archive) {
  auto tool = find_unrar();
  if (!tool) return std::move(tool).take_error();
  return unrar_list(*tool, archive);
}

// The result of `send` is ignored: once the receiver is gone, values are dropped and the
// extraction goes on.
void send_extraction_percent(PercentChannel::Sender& sender, uint8_t percent) { (void)sender.send(percent); }

std::future<Result<ArchiveListing>> spawn_listing_task(Runtime& runtime, std::filesystem::path archive) {
  // The tool is looked up again inside each task.
  return runtime.spawn_blocking([archive = std::move(archive)] { return list_archive_blocking(archive); });
}

std::future<Result<ExtractResult>> spawn_extraction_task(Runtime& runtime, std::filesystem::path tool,
                                                         std::filesystem::path archive,
                                                         std::filesystem::path dest_dir,
                                                         PercentChannel::Sender sender) {
  // The sender lives in the task, so the receiver sees the channel close when the task ends,
  // also when it ends abnormally.
  auto owned_sender = std::make_shared<PercentChannel::Sender>(std::move(sender));
  return runtime.spawn_blocking([tool = std::move(tool), archive = std::move(archive),
                                 dest_dir = std::move(dest_dir), owned_sender]() mutable {
    auto result = unrar_extract(tool, archive, dest_dir,
                                [&](uint8_t percent) { send_extraction_percent(*owned_sender, percent); });
    // Closing here lets the receiver's `receive` answer none once it has taken the values already
    // sent; if the task ends some other way, the sender's destructor closes the channel instead.
    owned_sender->close();
    return result;
  });
}

std::future<Result<ExtractResult>> spawn_extract_archive_task(Runtime& runtime, std::filesystem::path archive,
                                                              std::filesystem::path dest_dir) {
  return runtime.spawn_blocking([archive = std::move(archive), dest_dir = std::move(dest_dir)] {
    auto tool = find_unrar();
    if (!tool) return Result<ExtractResult>(std::move(tool).take_error());
    // No progress is reported, because the callback does nothing.
    return unrar_extract(*tool, archive, dest_dir, [](uint8_t) {});
  });
}

}  // namespace vm
