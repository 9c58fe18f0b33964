// The library queue over a runner that records what it is asked to run: the worker election and
// its drain loop, queueing rules, the pause wait, and the pending query with its classification.

#include "pipeline/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_shell.hpp"
#include "unit/store/store_fixture.hpp"

namespace vm {
namespace {

using testing::wait_for;

// Records each run; a run of a library in `held` waits until the test lets it go.
class RecordingRunner {
 public:
  // Binds a reference to the queue state, so the queue must outlive the recorder. In QueueTest,
  // `queue` is declared before `recorder`, which gives that order.
  explicit RecordingRunner(const DownloadQueueState& queue) : queue_(queue) {}

  LibraryRunner runner() {
    // The lambda captures `this`, so no run may outlive the recorder. It registers the cancel
    // flag, then records the call, then spins while `held_` names this library, then removes the
    // flag. Negative numbers fail and every other number comes back installed.
    return [this](int64_t prod_num, std::optional<ResumeKind> kind) -> Result<DownloadOutcome> {
      // Registering before recording lets a test wait on is_library_registered as the sign that
      // this run has begun. While it is registered, the queue refuses to enqueue the same library.
      register_library_cancel_flag(queue_, prod_num);
      {
        // The worker thread appends here while the test thread reads through runs(), so both sides
        // take the mutex.
        std::lock_guard lock(mutex_);
        runs_.emplace_back(prod_num, kind);
      }
      while (held_ == prod_num) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // This line is reached only after the test stores a different number in `held_`. The spin
      // above checks every millisecond.
      remove_library_cancel_flag(queue_, prod_num);
      // The error test uses -4 to reach this branch and checks that the drain loop still runs the
      // library queued after it.
      if (prod_num < 0) return fail("no files are queued for prod_num {}", prod_num);
      DownloadOutcome outcome = default_outcome(prod_num);
      outcome.status = "INSTALLED";
      outcome.installed = true;
      return outcome;
    };
  }

  // Returns a copy taken under the lock, so the caller can read it while a worker keeps appending.
  std::vector<std::pair<int64_t, std::optional<ResumeKind>>> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<int64_t> libraries() const {
    std::vector<int64_t> out;
    for (const auto& run : runs()) out.push_back(run.first);
    return out;
  }
  // No test uses this library number, so storing it releases any held run.
  static constexpr int64_t nothing_held = std::numeric_limits<int64_t>::min();
  // It is atomic because the test thread writes it while a runner thread polls it.
  std::atomic<int64_t> held_{nothing_held};

 private:
  const DownloadQueueState& queue_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int64_t, std::optional<ResumeKind>>> runs_;
};

class QueueTest : public testing::StoreTest {
 protected:
  void SetUp() override { create(); }

  // The empty status word is the one queued_library_status carries. The result therefore lists
  // each queue announcement in the order it was emitted.
  std::vector<int64_t> queued_events() const {
    std::vector<int64_t> out;
    for (const auto& e : shell.events())
      if (e.name == "download://library-status" && e.payload["status"] == "")
        out.push_back(e.payload["prodNum"]);
    return out;
  }

  // The call runs on its own thread because the first caller becomes the worker and does not
  // return until the drain ends. The test can act meanwhile.
  std::future<DownloadOutcome> download_async(int64_t prod_num) {
    return std::async(std::launch::async,
                      [this, prod_num] { return queue_library_download(shell, queue, prod_num, run); });
  }

  TestShell shell;
  DownloadQueueState queue;
  RecordingRunner recorder{queue};
  // It is built from the recorder, which must already exist; declaration order guarantees that.
  LibraryRunner run = recorder.runner();
};

TEST_F(QueueTest, OneWorkerRunsLibrariesInArrivalOrderWhileOtherCallsAnswerAtOnce) {
  recorder.held_ = 1;
  auto worker = download_async(1);
  // The wait ensures library 1's run has begun. The later calls then find a worker already elected
  // and only queue.
  ASSERT_TRUE(wait_for([&] { return is_library_registered(queue, 1); }));

  // Calls that do not become the worker answer at once with the default outcome of their own
  // library.
  const DownloadOutcome second = queue_library_download(shell, queue, 2, run);
  const DownloadOutcome third = queue_library_download(shell, queue, 3, run);
  EXPECT_EQ(nlohmann::ordered_json(second), nlohmann::ordered_json(default_outcome(2)));
  EXPECT_EQ(nlohmann::ordered_json(third), nlohmann::ordered_json(default_outcome(3)));
  // Queued while running, and while pending: neither is queued or announced again.
  EXPECT_EQ(queue_library_download(shell, queue, 1, run).status, "");
  // Library 1 is refused because its run is registered, and library 2 because it is still pending.
  // So the events below hold one announcement per library.
  EXPECT_EQ(queue_library_download(shell, queue, 2, run).status, "");
  EXPECT_EQ(queued_events(), (std::vector<int64_t>{1, 2, 3}));

  // Releasing the hold lets the worker finish 1, then drain 2 and 3 in arrival order before
  // returning its own outcome.
  recorder.held_ = RecordingRunner::nothing_held;
  const DownloadOutcome own = worker.get();
  EXPECT_EQ(own.prod_num, 1);
  EXPECT_TRUE(own.installed);
  EXPECT_EQ(recorder.libraries(), (std::vector<int64_t>{1, 2, 3}));
  // Once the drain ends, the worker flag is cleared and nothing is left queued.
  EXPECT_FALSE(queue.worker_running->load());
  EXPECT_FALSE(queue_has_items(queue));
}

TEST_F(QueueTest, ARunEndingInAnErrorLeavesTheDefaultOutcomeAndTheLoopGoesOn) {
  recorder.held_ = -4;
  auto worker = download_async(-4);
  ASSERT_TRUE(wait_for([&] { return is_library_registered(queue, -4); }));
  queue_library_download(shell, queue, 5, run);
  recorder.held_ = RecordingRunner::nothing_held;
  // The worker's own failed run answers with the default outcome rather than an error.
  EXPECT_EQ(nlohmann::ordered_json(worker.get()), nlohmann::ordered_json(default_outcome(-4)));
  EXPECT_EQ(recorder.libraries(), (std::vector<int64_t>{-4, 5}));
}

TEST_F(QueueTest, ACallWhilePausedQueuesAndWaitsForTheResume) {
  queue.pause_flag->store(true);
  auto worker = download_async(8);
  // While paused, the call is still elected worker and announces 8, but it does not run it.
  ASSERT_TRUE(wait_for([&] { return queue.worker_running->load() && queued_events().size() == 1; }));
  // Three check intervals show that the pause wait keeps looking without starting the run.
  std::this_thread::sleep_for(3 * pause_check_interval);
  EXPECT_TRUE(recorder.runs().empty());
  EXPECT_TRUE(queue_has_items(queue));

  // Clearing the flag lets the waiting worker run 8 and return its installed outcome.
  queue.pause_flag->store(false);
  EXPECT_TRUE(worker.get().installed);
  EXPECT_EQ(recorder.libraries(), std::vector<int64_t>{8});
}

TEST_F(QueueTest, ALeavingWorkerTakesUpWhatArrivedBeforeItsLastLook) {
  // A caller queued while the worker still held the flag, so its own election failed.
  ASSERT_TRUE(try_become_worker(queue));
  // The enqueue succeeds, but the second election fails because the flag is still held.
  ASSERT_TRUE(enqueue_library(queue, 5));
  ASSERT_FALSE(try_become_worker(queue));
  // A true result means the leaving worker found 5 waiting and keeps the flag to drain it.
  // Otherwise 5 would be stranded with no worker.
  EXPECT_TRUE(hand_back_worker_flag(queue));
  EXPECT_TRUE(queue.worker_running->load());
  ASSERT_EQ(pop_queued_library(queue), 5);

  // Nothing arrived: the worker leaves, and the next caller wins the election.
  EXPECT_FALSE(hand_back_worker_flag(queue));
  // With the queue empty, the hand-back returns false and clears the flag, so the election on the
  // next line can succeed.
  EXPECT_FALSE(queue.worker_running->load());
  ASSERT_TRUE(enqueue_library(queue, 6));
  EXPECT_TRUE(try_become_worker(queue));
}

TEST_F(QueueTest, NoLibraryIsLeftPendingWithoutAWorkerWhateverTheInterleaving) {
  // 200 rounds of 4 callers vary the interleaving. Each caller passes a distinct library number,
  // from round * 4 + c up to 799.
  constexpr int rounds = 200;
  constexpr int callers = 4;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    // Threads spin on this gate so that all four calls start as close together as possible.
    std::atomic<bool> go = false;
    for (int c = 0; c < callers; ++c)
      threads.emplace_back([&, c] {
        while (!go) std::this_thread::yield();
        (void)queue_library_download(shell, queue, round * callers + c, run);
      });
    go = true;
    for (auto& t : threads) t.join();
    // Every call has answered, so whichever was the worker has left: nothing may wait.
    ASSERT_FALSE(queue_has_items(queue)) << "round " << round;
    ASSERT_FALSE(queue.worker_running->load()) << "round " << round;
  }
  // Arrival order differs from round to round, so the list is sorted. Matching 0 through 799
  // exactly proves that none ran twice and none was lost.
  std::vector<int64_t> ran = recorder.libraries();
  std::sort(ran.begin(), ran.end());
  ASSERT_EQ(ran.size(), size_t{rounds * callers});
  for (int64_t i = 0; i < rounds * callers; ++i) EXPECT_EQ(ran[i], i);
}

TEST_F(QueueTest, RegisteringReplacesAFlagAndRemovingEndsTheRegistration) {
  const CancelFlag first = register_library_cancel_flag(queue, 9);
  first->store(true);
  // A second registration gives a fresh, unset flag in place of the stopped one, and the library
  // stays registered.
  const CancelFlag second = register_library_cancel_flag(queue, 9);
  EXPECT_FALSE(second->load());
  EXPECT_TRUE(is_library_registered(queue, 9));
  EXPECT_FALSE(enqueue_library(queue, 9));
  remove_library_cancel_flag(queue, 9);
  EXPECT_FALSE(is_library_registered(queue, 9));
  // After removal, enqueue accepts once, refuses the duplicate, and pop returns it. The next pop
  // gives nullopt on an empty queue.
  EXPECT_TRUE(enqueue_library(queue, 9));
  EXPECT_FALSE(enqueue_library(queue, 9));
  EXPECT_EQ(pop_queued_library(queue), 9);
  EXPECT_EQ(pop_queued_library(queue), std::nullopt);
}

TEST_F(QueueTest, ARunToldToStopDoesNotKeepItsLibraryOutOfTheQueue) {
  // A pause lifted before the stopped run has unwound: the library must wait behind that run.
  const CancelFlag stopping = register_library_cancel_flag(queue, 9);
  EXPECT_TRUE(is_library_run_going_on(queue, 9));
  EXPECT_FALSE(enqueue_library(queue, 9));
  stopping->store(true);
  // Setting the flag ends the "going on" answer while the registration remains. From then on, one
  // enqueue is accepted and a duplicate is refused.
  EXPECT_FALSE(is_library_run_going_on(queue, 9));
  EXPECT_TRUE(is_library_registered(queue, 9));
  EXPECT_TRUE(enqueue_library(queue, 9));
  EXPECT_FALSE(enqueue_library(queue, 9));
  EXPECT_EQ(pop_queued_library(queue), 9);
}

class PendingDownloadsTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    // Row order, not library number, decides the order of the answer.
    sql("INSERT INTO libraries (prod_num, download_state) VALUES (30, 'FAILED'), (20, 'DOWNLOADING'), "
        "(40, 'UPDATING'), (50, 'EXTRACTING'), (60, 'INSTALLED'), (70, 'DOWNLOADING'), (80, 'EXTRACTING')");
    // Libraries 80 and 90 have only user 2's files. Library 10 has files but no libraries row, and
    // it is answered last.
    sql("INSERT INTO files (file_id, prod_num, user_id, first_file, status) VALUES "
        "('60-1', 60, 1, 1, 'UNPACKED'), ('60-2', 60, 1, 1, 'DOWNLOADED-VERIFIED'),"
        "('50-1', 50, 1, 1, 'UNPACKED'), ('50-2', 50, 1, 0, 'DOWNLOADED-VERIFIED'),"
        "('30-1', 30, 1, 1, 'UNPACKING-FAILED'), ('30-2', 30, 1, 0, 'DOWNLOADED-VERIFIED'),"
        "('20-1', 20, 1, 1, 'DOWNLOADED-VERIFIED'), ('20-2', 20, 1, 0, 'DOWNLOADING'),"
        "('40-1', 40, 1, 1, 'UPDATING'),"
        "('70-1', 70, 1, 0, 'DOWNLOADED-VERIFIED'),"
        "('80-1', 80, 2, 1, 'UNPACKED'),"
        "('90-1', 90, 2, 0, 'DOWNLOADING'),"
        "('10-1', 10, 1, 1, 'DOWNLOADED-UNVERIFIED')");
  }
};

TEST_F(PendingDownloadsTest, TakesUpUnfinishedLibrariesInRowOrderWithTheirResumeKinds) {
  auto answer = queue_pending_downloads(shell, queue, db, 1, run);
  // Kinds from the expected list: 50, 30 and 10 resume extraction; 20 and 40 resume download. Each
  // queued library is announced once, in the answer's order.
  ASSERT_TRUE(answer.ok()) << answer.error();
  // 60 is installed (its manual keeps its downloaded status), 70 has only a later volume
  // downloaded, 80 and 90 are another account's.
  EXPECT_EQ(*answer, (std::vector<int64_t>{50, 30, 20, 40, 10}));
  using enum ResumeKind;
  const std::vector<std::pair<int64_t, std::optional<ResumeKind>>> expected = {{50, ResumeExtraction},
                                                                               {30, ResumeExtraction},
                                                                               {20, ResumeDownload},
                                                                               {40, ResumeDownload},
                                                                               {10, ResumeExtraction}};
  EXPECT_EQ(recorder.runs(), expected);
  EXPECT_EQ(queued_events(), *answer);
  // Library 30's first volume had UNPACKING-FAILED and is reset to DOWNLOADED-UNVERIFIED before
  // its run.
  EXPECT_EQ(rows("SELECT status FROM files WHERE file_id = '30-1'")[0]["status"], "DOWNLOADED-UNVERIFIED");

  // User 3 owns no file rows, so nothing is pending.
  auto again = queue_pending_downloads(shell, queue, db, 3, run);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST_F(PendingDownloadsTest, ARunningLibraryIsNeitherResetNorAnswered) {
  // Registering 30 marks its run as going on. Holding 50 keeps the worker busy while 99 is queued.
  register_library_cancel_flag(queue, 30);
  recorder.held_ = 50;
  auto worker =
      std::async(std::launch::async, [&] { return queue_pending_downloads(shell, queue, db, 1, run); });
  ASSERT_TRUE(wait_for([&] { return is_library_registered(queue, 50); }));
  // A library the page adds meanwhile runs after them, as a fresh download.
  queue_library_download(shell, queue, 99, run);
  // Releasing 50 lets the drain go on. Library 99 runs last with no resume kind.
  recorder.held_ = RecordingRunner::nothing_held;
  auto answer = worker.get();
  ASSERT_TRUE(answer.ok());
  // Library 30 is absent from the answer, and its failed volume keeps its status.
  EXPECT_EQ(*answer, (std::vector<int64_t>{50, 20, 40, 10}));
  EXPECT_EQ(rows("SELECT status FROM files WHERE file_id = '30-1'")[0]["status"], "UNPACKING-FAILED");
  EXPECT_EQ(recorder.runs().back(), (std::pair<int64_t, std::optional<ResumeKind>>{99, std::nullopt}));
}

TEST_F(PendingDownloadsTest, ADatabaseErrorQueuesNothing) {
  // A real value in an integer column makes the row read fail.
  sql("UPDATE files SET file_size = 1.5 WHERE file_id = '20-2'");
  auto answer = queue_pending_downloads(shell, queue, db, 1, run);
  ASSERT_FALSE(answer.ok());
  // The error text names the column's type, index and name.
  EXPECT_EQ(answer.error(), "database error: Invalid column type Real at index: 2, name: file_size");
  EXPECT_TRUE(recorder.runs().empty());
  EXPECT_TRUE(queued_events().empty());
  // Classification comes first, so no reset was made either.
  EXPECT_EQ(rows("SELECT status FROM files WHERE file_id = '30-1'")[0]["status"], "UNPACKING-FAILED");
}

}  // namespace
}  // namespace vm
