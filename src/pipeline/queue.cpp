// The library queue: list and map operations, the worker election and drain loop, and the two
// commands that queue libraries.

#include "pipeline/queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>

#include "pipeline/library_run.hpp"
#include "store/pipeline_statements.hpp"

namespace vm {

// Registered only means a cancel flag entry exists, raised or not; a run stopped by a pause or a
// removal stays registered until it unwinds and removes its entry, and `is_downloading` relies on
// this looser test.
bool is_library_registered(const DownloadQueueState& queue, int64_t prod_num) {
  return queue.cancel_flags->with([&](auto& flags) { return flags.contains(prod_num); });
}

bool is_library_run_going_on(const DownloadQueueState& queue, int64_t prod_num) {
  return queue.cancel_flags->with([&](auto& flags) {
    const auto it = flags.find(prod_num);
    // A raised flag marks a run told to stop, so it is left out here and `enqueue_library` may
    // queue the same library again behind the unwinding run.
    return it != flags.end() && !it->second->load();
  });
}

bool enqueue_library(const DownloadQueueState& queue, int64_t prod_num) {
  if (is_library_run_going_on(queue, prod_num)) return false;
  return queue.pending->with([&](auto& pending) {
    // A library already pending is refused, so it waits in the list at most once.
    if (std::find(pending.begin(), pending.end(), prod_num) != pending.end()) return false;
    pending.push_back(prod_num);
    return true;
  });
}

// The list is first in, first out: libraries run in the order they were queued.
std::optional<int64_t> pop_queued_library(const DownloadQueueState& queue) {
  return queue.pending->with([](auto& pending) -> std::optional<int64_t> {
    if (pending.empty()) return std::nullopt;
    const int64_t front = pending.front();
    pending.pop_front();
    return front;
  });
}

bool queue_has_items(const DownloadQueueState& queue) {
  return queue.pending->with([](auto& pending) { return !pending.empty(); });
}

CancelFlag register_library_cancel_flag(const DownloadQueueState& queue, int64_t prod_num) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // `insert_or_assign` replaces a flag left behind; a run still holding the old flag keeps it
  // through its own shared pointer, so raising the map's entry later reaches only the new run.
  queue.cancel_flags->with([&](auto& flags) { flags.insert_or_assign(prod_num, flag); });
  return flag;
}

void remove_library_cancel_flag(const DownloadQueueState& queue, int64_t prod_num) {
  queue.cancel_flags->with([&](auto& flags) { flags.erase(prod_num); });
}

void wait_while_paused(const DownloadQueueState& queue) {
  while (queue.pause_flag->load()) std::this_thread::sleep_for(pause_check_interval);
}

void take_up_libraries(Shell& shell, const DownloadQueueState& queue, std::span<const int64_t> prod_nums) {
  for (const int64_t prod_num : prod_nums) {
    if (is_library_run_going_on(queue, prod_num)) continue;
    // The status is announced only when the library was actually added, so one already pending is
    // not announced twice.
    if (enqueue_library(queue, prod_num)) emit_library_status(shell, queued_library_status(prod_num));
  }
}

bool try_become_worker(const DownloadQueueState& queue) {
  bool idle = false;
  // Only one caller can swap false to true; every other caller gets false and returns after
  // queuing, leaving its libraries to the worker already draining.
  return queue.worker_running->compare_exchange_strong(idle, true);
}

void drain_queue(const DownloadQueueState& queue, const LibraryRunner& run,
                 const std::function<std::optional<ResumeKind>(int64_t)>& resume_kind_of,
                 const std::function<void(int64_t, DownloadOutcome)>& on_outcome) {
  for (;;) {
    // The pause is checked before each pop, so a pause holds the worker between libraries rather
    // than in the middle of one.
    wait_while_paused(queue);
    if (const auto next = pop_queued_library(queue)) {
      // `resume_kind_of` answers none for libraries that other callers queued.
      auto outcome = run(*next, resume_kind_of(*next));
      if (outcome)
        on_outcome(*next, std::move(*outcome));
      else
        fmt::print(stderr, "could not download prod_num {}: {}\n", *next, outcome.error());
      continue;
    }
    // When this returns true, this caller won the flag back and keeps draining as the worker.
    if (!hand_back_worker_flag(queue)) return;
  }
}

bool hand_back_worker_flag(const DownloadQueueState& queue) {
  // The flag goes before the last look: a library queued meanwhile is then either seen here or
  // its caller wins the election, so none waits without a worker.
  queue.worker_running->exchange(false);
  // Suppose caller B queues a library just after this worker found the list empty. If B voted
  // before the exchange, B lost, and this look sees the library and wins the flag back. If B voted
  // after it, B won, and this `try_become_worker` fails, so this worker leaves.
  return queue_has_items(queue) && try_become_worker(queue);
}

DownloadOutcome queue_library_download(Shell& shell, const DownloadQueueState& queue, int64_t prod_num,
                                       const LibraryRunner& run) {
  // Touched only by this call's own drain loop, on this thread.
  std::optional<DownloadOutcome> own_outcome;
  const int64_t wanted[] = {prod_num};
  take_up_libraries(shell, queue, wanted);
  if (try_become_worker(queue)) {
    drain_queue(
        queue, run, [](int64_t) { return std::nullopt; },
        [&](int64_t ran, DownloadOutcome outcome) {
          // Outcomes of other callers' libraries that this worker drains are dropped; only the
          // caller's own library's outcome is kept.
          if (ran == prod_num) own_outcome = std::move(outcome);
        });
  }
  // When another caller is the worker, or this library was already pending or running, nothing was
  // drained here and the queued status is answered at once.
  return own_outcome ? std::move(*own_outcome) : default_outcome(prod_num);
}

Result<std::vector<int64_t>> queue_pending_downloads(Shell& shell, const DownloadQueueState& queue,
                                                     const DbState& db, int64_t user_id,
                                                     const LibraryRunner& run) {
  auto pending = load_pending_libraries(db, user_id);
  if (!pending) return std::move(pending).take_error();

  // Classified before anything changes, so the resets below cannot turn a library's kind.
  std::vector<std::pair<int64_t, ResumeKind>> classified;
  for (const int64_t prod_num : *pending) {
    auto files = load_library_files(db, prod_num);
    if (!files) return std::move(files).take_error();
    // For example, files {DOWNLOADED, DOWNLOADING} make the library ResumeDownload; if no file is
    // DOWNLOADING or UPDATING, it resumes at extraction.
    const bool downloading = std::any_of(files->begin(), files->end(), [](const FileRow& file) {
      return file.status == "DOWNLOADING" || file.status == "UPDATING";
    });
    classified.emplace_back(prod_num,
                            downloading ? ResumeKind::ResumeDownload : ResumeKind::ResumeExtraction);
  }

  // Filled before the drain and only read by it, on this thread.
  std::map<int64_t, ResumeKind> resume_kinds;
  std::vector<int64_t> taken;
  for (const auto& [prod_num, kind] : classified) {
    // A running library is skipped entirely, and its UNPACKING-FAILED files are left as they are.
    if (is_library_run_going_on(queue, prod_num)) continue;
    auto files = load_library_files(db, prod_num);
    if (!files) return std::move(files).take_error();
    for (const FileRow& file : *files) {
      if (file.status != "UNPACKING-FAILED") continue;
      // A failing reset ends the command with that error; resets already stored stay, and no
      // library of this call is queued.
      if (auto reset = db_set_file_status(db, file.file_id, "DOWNLOADED-UNVERIFIED"); !reset)
        return std::move(reset).take_error();
    }
    resume_kinds[prod_num] = kind;
    taken.push_back(prod_num);
  }

  take_up_libraries(shell, queue, taken);
  if (try_become_worker(queue)) {
    drain_queue(
        queue, run,
        [&](int64_t prod_num) -> std::optional<ResumeKind> {
          const auto it = resume_kinds.find(prod_num);
          return it == resume_kinds.end() ? std::nullopt : std::optional(it->second);
        },
        [](int64_t, DownloadOutcome) {});
  }
  // The answer lists every library that was not running, including those `take_up_libraries` left
  // alone because they were already pending.
  return taken;
}

namespace {

LibraryRunner real_runner(const LibraryRunContext& context) {
  // The runner holds `context` by reference, so it must not outlive it; both commands use it only
  // within their own call.
  return [&context](int64_t prod_num, std::optional<ResumeKind> kind) {
    return run_library_download(context, prod_num, kind);
  };
}

}  // namespace

Result<DownloadOutcome> download_library(Shell& shell, Runtime& runtime, const DownloadState& download,
                                         const DownloadQueueState& queue, const DbState& db,
                                         int64_t prod_num) {
  const LibraryRunContext context{shell, runtime, download, queue, db};
  return queue_library_download(shell, queue, prod_num, real_runner(context));
}

Result<std::vector<int64_t>> resume_pending_downloads(Shell& shell, Runtime& runtime,
                                                      const DownloadState& download,
                                                      const DownloadQueueState& queue, const DbState& db,
                                                      int64_t user_id) {
  const LibraryRunContext context{shell, runtime, download, queue, db};
  return queue_pending_downloads(shell, queue, db, user_id, real_runner(context));
}

}  // namespace vm
