// The queue control commands: what pausing stops and empties, resuming, the two status questions
// and removing a library from the downloads.

#include "pipeline/queue_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "pipeline/queue.hpp"
#include "support/test_shell.hpp"
#include "unit/store/store_fixture.hpp"

namespace vm {
namespace {

class QueueControlTest : public testing::StoreTest {
 protected:
  void SetUp() override { create(); }

  CancelFlag register_file(const std::string& file_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    download.registry->with([&](auto& registry) { registry[file_id] = flag; });
    return flag;
  }
  std::vector<int64_t> pending() const {
    return queue.pending->with([](auto& p) { return std::vector<int64_t>(p.begin(), p.end()); });
  }

  DownloadQueueState queue;
  DownloadState download;
};

TEST_F(QueueControlTest, PauseRaisesEveryFlagAndEmptiesThePendingList) {
  ASSERT_TRUE(enqueue_library(queue, 4));
  EXPECT_FALSE(*pause_downloads(queue, download));  // nothing under way
  EXPECT_TRUE(*downloads_paused(queue));
  EXPECT_TRUE(pending().empty());

  const CancelFlag run = register_library_cancel_flag(queue, 5);
  EXPECT_TRUE(*pause_downloads(queue, download));
  EXPECT_TRUE(run->load());
  // Again before the stopped run has gone: still under way.
  EXPECT_TRUE(*pause_downloads(queue, download));
  remove_library_cancel_flag(queue, 5);

  const CancelFlag transfer = register_file("5-1");
  EXPECT_TRUE(*pause_downloads(queue, download));
  EXPECT_TRUE(transfer->load());

  EXPECT_TRUE(*resume_downloads(queue));
  EXPECT_FALSE(*downloads_paused(queue));
  EXPECT_TRUE(*resume_downloads(queue));
  EXPECT_FALSE(*downloads_paused(queue));
  EXPECT_TRUE(transfer->load());  // flags stay raised; every new run or transfer gets a fresh one
}

TEST_F(QueueControlTest, InProgressMeansPausedOrARunUnderWay) {
  ASSERT_TRUE(enqueue_library(queue, 4));
  register_file("7-1");
  EXPECT_FALSE(*downloads_in_progress(queue));  // only pending, only a single file
  register_library_cancel_flag(queue, 5);
  EXPECT_TRUE(*downloads_in_progress(queue));
  remove_library_cancel_flag(queue, 5);
  queue.pause_flag->store(true);
  EXPECT_TRUE(*downloads_in_progress(queue));
}

TEST_F(QueueControlTest, IsDownloadingAsksTheRunFirstThenTheStoredWord) {
  sql("INSERT INTO libraries (prod_num, download_state) VALUES (1, 'DOWNLOADING'), (2, 'UPDATING'), "
      "(3, 'EXTRACTING'), (4, NULL)");
  const struct {
    int64_t prod_num;
    bool expected;
  } cases[] = {{1, true}, {2, false}, {3, false}, {4, false}, {5, false}};
  for (const auto& c : cases) {
    auto answer = is_downloading(queue, db, c.prod_num);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, c.expected) << c.prod_num;
  }

  register_library_cancel_flag(queue, 3);
  const DbState unreachable{dir / "missing" / "vldx.db"};
  EXPECT_TRUE(*is_downloading(queue, unreachable, 3));  // the database is not read
  const auto broken = is_downloading(queue, unreachable, 1);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("database error: ")) << broken.error();
}

TEST_F(QueueControlTest, RemovalStopsTheRunUnqueuesAndForgetsTheFiles) {
  sql("INSERT INTO libraries (prod_num, download_state) VALUES (5, 'DOWNLOADING'), (6, 'DOWNLOADING')");
  sql("INSERT INTO files (file_id, prod_num, user_id) VALUES ('5-1', 5, 1), ('5-2', 5, 2), ('6-1', 6, 1)");
  const CancelFlag run = register_library_cancel_flag(queue, 5);
  const CancelFlag transfer = register_file("5-1");
  for (const int64_t p : {7, 6, 8}) ASSERT_TRUE(enqueue_library(queue, p));

  EXPECT_EQ(*remove_from_downloads(queue, db, 5), 2);
  EXPECT_TRUE(run->load());
  EXPECT_FALSE(transfer->load());  // the file in transfer is finished first
  EXPECT_EQ(rows("SELECT download_state FROM libraries WHERE prod_num = 5")[0]["download_state"],
            "CANCELLED");

  EXPECT_EQ(*remove_from_downloads(queue, db, 6), 1);
  EXPECT_EQ(pending(), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM files")[0]["n"], 0);

  // Nothing to remove: no rows, no library row.
  EXPECT_EQ(*remove_from_downloads(queue, db, 6), 0);
  EXPECT_EQ(*remove_from_downloads(queue, db, 99), 0);
  EXPECT_TRUE(rows("SELECT * FROM libraries WHERE prod_num = 99").empty());

  const DbState unreachable{dir / "missing" / "vldx.db"};
  ASSERT_TRUE(enqueue_library(queue, 9));
  const auto broken = remove_from_downloads(queue, unreachable, 9);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("database error: ")) << broken.error();
  EXPECT_EQ(pending(), (std::vector<int64_t>{7, 8}));  // the list changes before the database is used
}

TEST_F(QueueControlTest, PauseAndRemovalRacingTheWorkerLeaveNothingStranded) {
  TestShell shell;
  // A run that stops at its next check once paused or removed, as the library worker does.
  const LibraryRunner run = [this](int64_t prod_num, std::optional<ResumeKind>) -> Result<DownloadOutcome> {
    const CancelFlag removed = register_library_cancel_flag(queue, prod_num);
    for (int step = 0; step < 3 && !removed->load() && !queue.pause_flag->load(); ++step)
      std::this_thread::yield();
    remove_library_cancel_flag(queue, prod_num);
    return default_outcome(prod_num);
  };
  constexpr int rounds = 50;
  constexpr int callers = 3;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    const auto start = [&](std::function<void()> body) {
      threads.emplace_back([&go, body = std::move(body)] {
        while (!go) std::this_thread::yield();
        body();
      });
    };
    for (int c = 0; c < callers; ++c)
      start([&, prod_num = int64_t{round * callers + c}] {
        queue_library_download(shell, queue, prod_num, run);
      });
    start([&] {
      EXPECT_TRUE(pause_downloads(queue, download).ok());
      EXPECT_TRUE(resume_downloads(queue).ok());
    });
    start([&, prod_num = int64_t{round * callers}] {
      EXPECT_TRUE(remove_from_downloads(queue, db, prod_num).ok());
    });
    go = true;
    for (auto& t : threads) t.join();
    // Every call has answered, so the worker has left: nothing waits for it and nothing runs.
    ASSERT_FALSE(queue.worker_running->load()) << "round " << round;
    ASSERT_FALSE(queue_has_items(queue)) << "round " << round;
    ASSERT_FALSE(*downloads_in_progress(queue)) << "round " << round;
  }
}

}  // namespace
}  // namespace vm
