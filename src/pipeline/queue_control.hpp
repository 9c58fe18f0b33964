// The queue control commands of the page: pause and resume, whether anything runs, and taking a
// library out of the downloads. They only set flags and change lists; the runs stop themselves.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "pipeline/download_queue_state.hpp"
#include "pipeline/download_state.hpp"
#include "store/db_state.hpp"

namespace vm {

// Stops every library run and file transfer at its next check and empties the pending list;
// true when a run or a transfer was under way.
Result<bool> pause_downloads(const DownloadQueueState& queue, const DownloadState& download);
// Clears the pause flag only; the page queues the unfinished libraries again.
Result<bool> resume_downloads(const DownloadQueueState& queue);
Result<bool> downloads_paused(const DownloadQueueState& queue);
// Paused, or a library run under way; libraries that only wait do not count.
Result<bool> downloads_in_progress(const DownloadQueueState& queue);
// A run under way, else the stored stage word is exactly "DOWNLOADING".
Result<bool> is_downloading(const DownloadQueueState& queue, const DbState& db, int64_t prod_num);
// Stops the library's run after its current file, unqueues it, deletes its file rows and stores
// "CANCELLED"; answers the number of file rows deleted.
Result<int64_t> remove_from_downloads(const DownloadQueueState& queue, const DbState& db, int64_t prod_num);

}  // namespace vm
