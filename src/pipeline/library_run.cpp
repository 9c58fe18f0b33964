// One library's pipeline run: set-up, DOWNLOADING, VERIFYING, EXTRACTING and the installation,
// with a clean stop at every point where a pause or a removal is looked for.

#include "pipeline/library_run.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "pipeline/file_names.hpp"
#include "pipeline/install_steps.hpp"
#include "pipeline/queue.hpp"
#include "pipeline/rar_tool.hpp"
#include "pipeline/transfer.hpp"
#include "pipeline/version_file.hpp"
#include "store/preferences.hpp"

namespace vm {
namespace {

namespace fs = std::filesystem;

// A stored size counts only when it is there and not negative.
uint64_t counted_size(const FileRow& file) {
  return file.file_size && *file.file_size >= 0 ? static_cast<uint64_t>(*file.file_size) : 0;
}

bool is_first_volume(const FileRow& file) { return file.first_file == 1; }

// The statuses a run passes a file over by: it was downloaded, or its archive was unpacked.
bool is_downloaded(const FileRow& file) {
  return file.status == "UNPACKED" || file.status == "DOWNLOADED-VERIFIED" ||
         file.status == "DOWNLOADED-UNVERIFIED";
}

// Which files the extraction still reads: the volumes of every archive set whose first volume is
// not unpacked yet, that first volume included. A set is a first volume and the files listed
// after it up to the next one, as the service lists them; a manual belongs to no set, nor does a
// file listed before the first one.
std::vector<bool> volumes_still_read(const std::vector<FileRow>& files) {
  std::vector<bool> read(files.size(), false);
  bool set_unpacked = true;
  for (size_t i = 0; i < files.size(); ++i) {
    if (is_pdf_file(files[i])) continue;
    if (is_first_volume(files[i])) set_unpacked = files[i].status == "UNPACKED";
    read[i] = !set_unpacked;
  }
  return read;
}

// The folder that holds `path`, ignoring a trailing separator; none for a root or a bare name.
std::optional<fs::path> parent_folder(const fs::path& path) {
  fs::path whole = path;
  if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  fs::path parent = whole.parent_path();
  if (parent.empty() || parent == whole) return std::nullopt;
  return parent;
}

struct ArchiveCheck {
  bool not_rar = false;
  uint64_t unpacked_size = 0;
};

class LibraryRun {
 public:
  LibraryRun(const LibraryRunContext& context, int64_t prod_num, std::optional<ResumeKind> resume_kind)
      : context_(context), prod_num_(prod_num), resume_kind_(resume_kind) {}

  Result<DownloadOutcome> run() {
    if (auto ready = set_up(); !ready) return std::move(ready).take_error();
    flag_ = register_library_cancel_flag(context_.queue, prod_num_);
    auto outcome = run_stages();
    remove_library_cancel_flag(context_.queue, prod_num_);
    return outcome;
  }

 private:
  // What a stage answers: go on, stop (an outcome), or end with an error text.
  using Step = std::optional<Result<DownloadOutcome>>;

  Result<void> set_up() {
    auto row = load_library_row(context_.db, prod_num_);
    if (!row) return std::move(row).take_error();
    if (!row->has_value()) return fail("unknown prod_num: {}", prod_num_);
    library_ = std::move(**row);
    auto files = load_library_files(context_.db, prod_num_);
    if (!files) return std::move(files).take_error();
    if (files->empty()) return fail("no files are queued for prod_num {}", prod_num_);
    files_ = std::move(*files);

    const bool update = is_update_download(library_, files_);
    if (update) {
      const std::string location(trim_unicode_space(library_.install_location.value_or("")));
      if (location.empty()) return fail("update for prod_num {} has no install_location", library_.prod_num);
      const auto parent = parent_folder(location);
      if (!parent) return fail("install_location {} has no parent directory", location);
      download_folder_ = *parent / "updates";
    } else {
      download_folder_ = resolve_download_location(context_.db);
    }
    extraction_folder_ = extraction_base_dir(download_folder_, update);
    std::error_code error;
    fs::create_directories(download_folder_, error);
    if (error) return fail("cannot create {}: {}", path_text(download_folder_), error.message());

    progress_.shell = &context_.shell;
    progress_.prod_num = prod_num_;
    for (const FileRow& file : files_)
      progress_.counters.size = saturating_add(progress_.counters.size, counted_size(file));
    progress_.resume_kind = resume_kind_;
    return {};
  }

  Result<DownloadOutcome> run_stages() {
    if (auto moved = move_to(LibraryStage::Downloading); !moved) return end_with_error(moved.error());
    if (Step done = download_files()) return std::move(*done);
    if (Step done = verify_archives()) return std::move(*done);
    if (Step done = extract_archives()) return std::move(*done);
    return install();
  }

  Step download_files() {
    const std::vector<bool> still_read = volumes_still_read(files_);
    uint64_t completed = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
      const FileRow& file = files_[i];
      if (stop_requested()) return stopped();
      if (passes_over(file, still_read[i])) {
        completed = saturating_add(completed, counted_size(file));
        progress_.counters.downloaded = completed;
        emit_progress(progress_);
        continue;
      }
      if (!file.download_url) return end_with_error(fmt::format("file {} has no download_url", file.file_id));

      const bool pdf = is_pdf_file(file);
      FileTransfer transfer{
          .expected_size = file.file_size && *file.file_size >= 0
                               ? std::optional<uint64_t>(static_cast<uint64_t>(*file.file_size))
                               : std::nullopt,
          .file_id = file.file_id,
          .url = *file.download_url,
          .destination = download_folder_,
          .file_name = local_file_name(library_.prod_name, file),
          .expected_md5 = pdf ? std::nullopt : file.md5_checksum,
          .expected_sha256 = pdf ? std::nullopt : file.sha256_checksum,
      };
      const CancelFlag file_flag = register_file_download(*context_.download.registry, file.file_id);
      const RetriedDownload result = download_with_retries(
          context_.download, transfer, [this] { return stop_requested(); }, file_flag,
          [this, completed](uint64_t so_far, std::optional<uint64_t>) {
            progress_.counters.downloaded = saturating_add(completed, so_far);
            emit_progress(progress_);
          });
      unregister_file_download(*context_.download.registry, file.file_id);

      if (stop_requested()) return stopped();
      if (!result.result) {
        (void)db_set_file_status(context_.db, file.file_id, "DOWNLOAD-FAILED");
        if (result.retries > 0) progress_.error = fmt::format("gave up after {} retries", result.retries);
        return end_failed(result.result.error().message);
      }
      if (auto stored = db_set_file_status(context_.db, file.file_id, result.result.value().status); !stored)
        return end_with_error(stored.error());
      completed = saturating_add(completed, counted_size(file));
      progress_.counters.downloaded = completed;
      emit_progress(progress_);
    }
    return std::nullopt;
  }

  // A file downloaded or unpacked by an earlier run is passed over. A volume that the extraction
  // still reads must also be where this run looks for it: the customer may have pointed the
  // download folder elsewhere since (after a full disk, say) or deleted the file. Every other file
  // (a volume of a set already unpacked, a manual, the installed library's files while an update
  // runs in a folder of its own) is passed over wherever it is: the clean-up may have deleted it,
  // nothing reads it again, and its signed link may long have expired.
  bool passes_over(const FileRow& file, bool still_read) const {
    if (!is_downloaded(file)) return false;
    if (!still_read) return true;
    const auto path = file_target_path(download_folder_, library_.prod_name, file);
    // Without a name there is nothing to look for, nor to download; the later stages say why.
    if (!path) return true;
    std::error_code error;
    return fs::is_regular_file(*path, error);
  }

  Step verify_archives() {
    if (auto moved = move_to(LibraryStage::Verifying); !moved) return end_with_error(moved.error());
    uint64_t total = 0;
    for (const FileRow& file : files_) {
      if (!is_first_volume(file)) continue;
      auto path = file_target_path(download_folder_, library_.prod_name, file);
      if (!path) return end_with_error(path.error());
      auto task = spawn_listing_task(context_.runtime, *path);
      const auto listing = await_task(task, "archive listing");
      ArchiveCheck check;
      if (listing) {
        check.unpacked_size = listing->uncompressed_size;
        total = saturating_add(total, check.unpacked_size);
      } else {
        // Only a file the tool calls no archive is treated differently; a damaged archive or a
        // missing tool still gets its extraction, which reports the real failure.
        check.not_rar = listing.error().find("is not RAR archive") != std::string::npos;
      }
      checks_.emplace(file.file_id, check);
    }
    progress_.counters.uncompressed_size = total;
    emit_progress(progress_);
    if (stop_requested()) return stopped();
    return std::nullopt;
  }

  Step extract_archives() {
    if (auto moved = move_to(LibraryStage::Extracting); !moved) return end_with_error(moved.error());
    auto tool = find_unrar();
    if (!tool) return end_with_error(tool.error());
    install_location_ = library_.install_location;
    std::optional<uint64_t> last_overall;

    for (const FileRow& file : files_) {
      if (is_pdf_file(file)) {
        auto manual = record_single_file(file, "DOWNLOADED-VERIFIED");
        if (!manual) return end_with_error(manual.error());
        // A manual stands for the library only while nothing else does: listed after the
        // archives it would replace their folder, and the version file would land in the
        // download folder that libraries share.
        if (!knows_install_location())
          if (Step failed = set_install_location(*manual)) return failed;
        progress_.counters.extracted_size = progress_.counters.uncompressed_size = counted_size(file);
        emit_progress(progress_);
        if (stop_requested()) return stopped();
        continue;
      }
      if (!is_first_volume(file)) continue;
      const auto check = checks_.find(file.file_id);
      if (check != checks_.end() && check->second.not_rar) {
        auto single = record_single_file(file, "NOT-RAR");
        if (!single) return end_with_error(single.error());
        if (Step failed = set_install_location(*single)) return failed;
        emit_progress(progress_);
        continue;
      }

      const uint64_t base = progress_.counters.extracted_size;
      const uint64_t archive_size = check == checks_.end() ? 0 : check->second.unpacked_size;
      const uint64_t end = saturating_add(base, archive_size);
      if (file.status == "UNPACKED") {
        finish_archive(end, last_overall);
        continue;
      }
      auto path = file_target_path(download_folder_, library_.prod_name, file);
      if (!path) return end_with_error(path.error());
      std::error_code error;
      if (!fs::is_regular_file(*path, error))
        return end_failed(fmt::format("archive {} is missing", path_text(*path)));

      auto [sender, receiver] = PercentChannel::open();
      auto task =
          spawn_extraction_task(context_.runtime, *tool, *path, extraction_folder_, std::move(sender));
      const ExtractionGate gate{progress_, base, archive_size, last_overall,
                                progress_.counters.uncompressed_size};
      while (const auto percent = receiver.receive()) report_extraction_percent(gate, *percent);
      auto extracted = await_task(task, "archive extraction");
      if (!extracted) {
        (void)db_set_file_status(context_.db, file.file_id, "UNPACKING-FAILED");
        return end_failed(extracted.error());
      }
      if (auto stored = db_set_file_status(context_.db, file.file_id, extracted->status); !stored)
        return end_with_error(stored.error());
      if (extracted->library_dir)
        if (Step failed = set_install_location(*extracted->library_dir)) return failed;
      finish_archive(end, last_overall);
      if (stop_requested()) return stopped();
    }
    return std::nullopt;
  }

  // A pdf or a first volume that is no archive, which the library may be installed as: stores
  // its status and answers its path.
  Result<std::string> record_single_file(const FileRow& file, std::string_view status) {
    if (auto stored = db_set_file_status(context_.db, file.file_id, std::string(status)); !stored)
      return std::move(stored).take_error();
    auto path = file_target_path(download_folder_, library_.prod_name, file);
    if (!path) return std::move(path).take_error();
    return path_text(*path);
  }

  // Stored at once, so that a run stopped before INSTALLED leaves the location for the next one.
  Step set_install_location(const std::string& location) {
    if (auto stored = db_set_library_install_location(context_.db, prod_num_, location); !stored)
      return end_with_error(stored.error());
    install_location_ = location;
    return std::nullopt;
  }

  // The location stored for the library before the run, or one set earlier in it.
  bool knows_install_location() const { return !trim_unicode_space(install_location_.value_or("")).empty(); }

  void finish_archive(uint64_t end, std::optional<uint64_t>& last_overall) {
    progress_.counters.extracted_size = end;
    const uint64_t overall = overall_percent(end, progress_.counters.uncompressed_size);
    if (!last_overall || overall > *last_overall) last_overall = overall;
    emit_progress(progress_);
  }

  Result<DownloadOutcome> install() {
    const std::string location(trim_unicode_space(install_location_.value_or("")));
    if (location.empty())
      return end_failed(fmt::format("no library directory was reported for prod_num {}", prod_num_));

    const std::string version = library_.version_latest.value_or("");
    const std::string display_version = library_.display_version_latest.value_or("");
    if (auto marked = mark_library_installed(context_.db, prod_num_, location, version, display_version);
        !marked)
      return end_with_error(marked.error());
    std::error_code error;
    fs::path folder = location;
    if (!fs::is_directory(folder, error)) folder = parent_folder(location).value_or(folder);
    if (auto written = write_version_file(folder, {prod_num_, library_.prod_name, version, display_version});
        !written)
      fmt::print(stderr, "could not write the version.lib for {}: {}\n", prod_num_, written.error());
    if (auto moved = move_to(LibraryStage::Installed); !moved) return end_with_error(moved.error());
    show_install_notification(context_.shell, library_.prod_name);
    progress_.counters.downloaded = progress_.counters.size;
    progress_.counters.extracted_size = progress_.counters.uncompressed_size;
    emit_progress(progress_);
    // The caller removes the flag right after; the clean-up no longer counts as running.
    remove_library_cancel_flag(context_.queue, prod_num_);
    delete_archives_after_install(context_.db, download_folder_, library_.prod_name, files_, location);
    return finished_outcome(progress_, location);
  }

  Result<void> move_to(LibraryStage stage) {
    return transition_stage(history_, progress_, context_.db, prod_num_, stage);
  }

  bool stop_requested() const { return context_.queue.pause_flag->load() || flag_->load(); }

  Result<DownloadOutcome> stopped() const { return stopped_outcome(progress_); }

  // A failure the page is shown: FAILED with the progress's own error text, if any.
  Result<DownloadOutcome> end_failed(std::string text) {
    (void)move_to(LibraryStage::Failed);
    return Error{std::move(text)};
  }

  // Any other failure after the flag was registered also ends at FAILED, carrying its text, so
  // the page never keeps showing a stage of a run that is over.
  Result<DownloadOutcome> end_with_error(std::string text) {
    if (!progress_.error) progress_.error = text;
    return end_failed(std::move(text));
  }

  const LibraryRunContext& context_;
  const int64_t prod_num_;
  const std::optional<ResumeKind> resume_kind_;
  LibraryRow library_;
  std::vector<FileRow> files_;
  fs::path download_folder_;
  fs::path extraction_folder_;
  LibraryProgress progress_;
  StageHistory history_;
  CancelFlag flag_;
  std::map<std::string, ArchiveCheck> checks_;
  std::optional<std::string> install_location_;
};

}  // namespace

bool is_update_download(const LibraryRow& library, const std::vector<FileRow>& files) {
  if (library.is_update == 1) return true;
  for (const FileRow& file : files)
    if (file.type == "update") return true;
  return false;
}

fs::path extraction_base_dir(const fs::path& download_folder, bool is_update) {
  if (!is_update) return download_folder;
  return parent_folder(download_folder).value_or(download_folder);
}

Result<DownloadOutcome> run_library_download(const LibraryRunContext& context, int64_t prod_num,
                                             std::optional<ResumeKind> resume_kind) {
  return LibraryRun(context, prod_num, resume_kind).run();
}

}  // namespace vm
