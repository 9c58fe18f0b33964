// The queue control commands: pause, resume, the two status questions, and removal.

#include "pipeline/queue_control.hpp"

#include <algorithm>
#include <utility>

#include "pipeline/queue.hpp"
#include "store/pipeline_statements.hpp"

namespace vm {
namespace {

// Sets every flag of the map; answers how many there were.
template <typename Map>
size_t raise_all(Map& flags) {
  for (auto& entry : flags) entry.second->store(true);
  return flags.size();
}

}  // namespace

Result<bool> pause_downloads(const DownloadQueueState& queue, const DownloadState& download) {
  // Each map is raised under its own lock; the two counts only tell whether anything was under
  // way.
  const size_t runs = queue.cancel_flags->with([](auto& flags) { return raise_all(flags); });
  const size_t transfers = download.registry->with([](auto& flags) { return raise_all(flags); });
  // The pending list is emptied after the pause flag is set, so once the pause lifts the worker
  // finds nothing unless the page queues libraries again.
  queue.pause_flag->store(true);
  queue.pending->with([](auto& pending) { pending.clear(); });
  return runs + transfers > 0;
}

Result<bool> resume_downloads(const DownloadQueueState& queue) {
  queue.pause_flag->store(false);
  return true;
}

Result<bool> downloads_paused(const DownloadQueueState& queue) { return queue.pause_flag->load(); }

Result<bool> downloads_in_progress(const DownloadQueueState& queue) {
  // A pause counts as in progress even when no run is registered.
  if (queue.pause_flag->load()) return true;
  return queue.cancel_flags->with([](auto& flags) { return !flags.empty(); });
}

Result<bool> is_downloading(const DownloadQueueState& queue, const DbState& db, int64_t prod_num) {
  if (is_library_registered(queue, prod_num)) return true;
  auto row = load_library_row(db, prod_num);
  if (!row) return std::move(row).take_error();
  // A missing row answers false, not an error.
  return row->has_value() && (*row)->download_state == "DOWNLOADING";
}

Result<int64_t> remove_from_downloads(const DownloadQueueState& queue, const DbState& db, int64_t prod_num) {
  queue.cancel_flags->with([&](auto& flags) {
    // The entry stays in the map; the run removes it itself once it stops.
    if (const auto it = flags.find(prod_num); it != flags.end()) it->second->store(true);
  });
  queue.pending->with([&](auto& pending) {
    if (const auto it = std::find(pending.begin(), pending.end(), prod_num); it != pending.end())
      pending.erase(it);
  });
  auto deleted = delete_library_files(db, prod_num);
  // When deleting fails, the flag raised and the unqueuing above are not undone.
  if (!deleted) return deleted;
  if (auto stored = save_download_state(db, prod_num, "CANCELLED"); !stored)
    return std::move(stored).take_error();
  return deleted;
}

}  // namespace vm
