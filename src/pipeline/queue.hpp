// The library queue: its list and map operations, the election of the single worker and its
// drain loop, and the two commands that queue libraries, `download_library` and
// `resume_pending_downloads`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "host/runtime.hpp"
#include "host/shell.hpp"
#include "pipeline/download_queue_state.hpp"
#include "pipeline/download_state.hpp"
#include "pipeline/stages.hpp"
#include "store/db_state.hpp"

namespace vm {

// Each holds one lock for its one map or list operation.
bool is_library_registered(const DownloadQueueState& queue, int64_t prod_num);
// Whether a run of the library is under way and not told to stop. A run stopped by a pause or a
// removal is still registered while it unwinds, yet it will not finish the library, so a pause
// lifted at once must be able to queue the library again behind it.
bool is_library_run_going_on(const DownloadQueueState& queue, int64_t prod_num);
// False when the library's run is going on or it is pending already.
bool enqueue_library(const DownloadQueueState& queue, int64_t prod_num);
std::optional<int64_t> pop_queued_library(const DownloadQueueState& queue);
bool queue_has_items(const DownloadQueueState& queue);
// An entry exists exactly while a run of the library is under way; registering replaces a flag
// left behind.
CancelFlag register_library_cancel_flag(const DownloadQueueState& queue, int64_t prod_num);
void remove_library_cancel_flag(const DownloadQueueState& queue, int64_t prod_num);

inline constexpr std::chrono::milliseconds pause_check_interval{100};
void wait_while_paused(const DownloadQueueState& queue);

// Queues every library whose run is neither going on nor pending, and announces each one queued.
void take_up_libraries(Shell& shell, const DownloadQueueState& queue, std::span<const int64_t> prod_nums);

// One library's run as the drain loop sees it: an outcome, or an error text that the loop
// reports and passes over.
using LibraryRunner = std::function<Result<DownloadOutcome>(int64_t prod_num, std::optional<ResumeKind>)>;

// The election: true for the one caller that turned the worker flag on.
bool try_become_worker(const DownloadQueueState& queue);
// The worker's leaving, once the list was found empty: gives the flag up, then looks at the list
// a last time. True when a library arrived meanwhile and this caller won the flag back.
bool hand_back_worker_flag(const DownloadQueueState& queue);
// Runs the pending libraries one after another until none is left, then gives the worker flag
// up. `on_outcome` sees every outcome.
void drain_queue(const DownloadQueueState& queue, const LibraryRunner& run,
                 const std::function<std::optional<ResumeKind>(int64_t)>& resume_kind_of,
                 const std::function<void(int64_t, DownloadOutcome)>& on_outcome);

// The two commands over a given runner; the command table binds them to the real library run.
DownloadOutcome queue_library_download(Shell& shell, const DownloadQueueState& queue, int64_t prod_num,
                                       const LibraryRunner& run);
Result<std::vector<int64_t>> queue_pending_downloads(Shell& shell, const DownloadQueueState& queue,
                                                     const DbState& db, int64_t user_id,
                                                     const LibraryRunner& run);

// The commands: each call queues its libraries and, if it wins the election, runs the queue until
// it is empty. `download_library` answers its own library's outcome (or the queued status when it
// has none); `resume_pending_downloads` answers the libraries it took up.
Result<DownloadOutcome> download_library(Shell& shell, Runtime& runtime, const DownloadState& download,
                                         const DownloadQueueState& queue, const DbState& db,
                                         int64_t prod_num);
Result<std::vector<int64_t>> resume_pending_downloads(Shell& shell, Runtime& runtime,
                                                      const DownloadState& download,
                                                      const DownloadQueueState& queue, const DbState& db,
                                                      int64_t user_id);

}  // namespace vm
