// start_download and cancel_download: one file through the transfer, beside the library queue
// and stopped by the same registry flags.

#include "pipeline/download_commands.hpp"

#include "store/database.hpp"
#include "store/pipeline_statements.hpp"
#include "store/statement.hpp"

namespace vm {
namespace {

// Downloads one file on its own, outside the library queue. start_download reads the file's stored
// size and checksums into KnownFile, marks the row DOWNLOADING, registers a cancel flag under the
// file_id in the download registry and hands the transfer to download_with_retries, forwarding
// each byte count as a progress event. The flag is unregistered after every outcome; the row then
// takes the transfer's own status, or DOWNLOAD-FAILED unless the flag was set. cancel_download
// only sets a flag that is still registered, so it reaches a transfer between those two points.
struct KnownFile {
  std::optional<int64_t> size;
  std::optional<std::string> md5;
  std::optional<std::string> sha256;
};

Result<KnownFile> read_known_file(const DbState& db, const std::string& file_id) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  auto found = query_first<KnownFile>(
      connection->get(), "SELECT file_size, md5_checksum, sha256_checksum FROM files WHERE file_id = ?",
      {file_id}, [](sqlite3_stmt* row) -> Result<KnownFile> {
        auto size = column_optional_integer(row, 0);
        if (!size) return std::move(size).take_error();
        auto md5 = column_optional_text(row, 1);
        if (!md5) return std::move(md5).take_error();
        auto sha256 = column_optional_text(row, 2);
        if (!sha256) return std::move(sha256).take_error();
        return KnownFile{*size, std::move(*md5), std::move(*sha256)};
      });
  if (!found) return std::move(found).take_error();
  // query_first answers an empty optional when no row has that file_id; that case becomes an error
  // naming it.
  if (!*found) return fail("unknown file_id: {}", file_id);
  return std::move(**found);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const FileProgress& progress) {
  json = nlohmann::ordered_json{
      {"fileId", progress.file_id},
      {"downloaded", progress.downloaded},
      {"total", progress.total ? nlohmann::ordered_json(*progress.total) : nlohmann::ordered_json(nullptr)},
  };
}

void emit_file_progress(Shell& shell, const FileProgress& progress) {
  shell.emit(file_progress_event, nlohmann::ordered_json(progress));
}

Result<DownloadedFile> start_download(const DbState& db, const DownloadState& download, Shell& shell,
                                      std::string file_id, std::string url, std::string dest_dir) {
  auto known = read_known_file(db, file_id);
  if (!known) return std::move(known).take_error();
  // The status is written before any flag is registered, so an early return here leaves nothing in
  // the registry to remove.
  if (auto written = db_set_file_status(db, file_id, "DOWNLOADING"); !written)
    return std::move(written).take_error();

  const CancelFlag flag = register_file_download(*download.registry, file_id);
  const FileTransfer transfer{
      .expected_size =
          known->size && *known->size >= 0 ? std::optional<std::uint64_t>(*known->size) : std::nullopt,
      .file_id = file_id,
      .url = std::move(url),
      .destination = std::filesystem::path(dest_dir),
      .file_name = std::nullopt,
      .expected_md5 = std::move(known->md5),
      .expected_sha256 = std::move(known->sha256),
  };
  // The stop predicate reads this file's registry flag only; the library queue's pause flag plays
  // no part here.
  auto outcome = download_with_retries(
      download, transfer, [&] { return flag->load(); }, flag,
      [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        emit_file_progress(shell, {file_id, downloaded, total});
      });
  // Done after success and failure alike, so a cancel_download that comes afterwards answers
  // false.
  unregister_file_download(*download.registry, file_id);

  if (!outcome.result) {
    // A stopped file stays "DOWNLOADING": it was paused or cancelled, not broken.
    if (!flag->load()) (void)db_set_file_status(db, file_id, "DOWNLOAD-FAILED");
    return Error{outcome.result.error().message};
  }
  DownloadedFile& file = outcome.result.value();
  // A failure to store the final status is returned as an error even though the bytes were
  // transferred.
  if (auto written = db_set_file_status(db, file_id, file.status); !written)
    return std::move(written).take_error();
  return std::move(file);
}

Result<bool> cancel_download(const DownloadState& download, std::string file_id) {
  return download.registry->with([&](auto& map) {
    const auto it = map.find(file_id);
    if (it == map.end()) return false;
    it->second->store(true);
    return true;
  });
}

}  // namespace vm
