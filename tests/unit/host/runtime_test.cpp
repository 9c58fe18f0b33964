// The asynchronous runtime: every task runs once, join waits for tasks that tasks spawn, blocked
// tasks never hold up a new one, the pool shrinks back after a burst, blocking work has its own
// pool, so tasks that wait for it cannot starve it, a thread that cannot start costs only the
// task that needed it, and a runtime that cannot start its threads says so and still ends.

#include "host/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace vm {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunsEveryTaskSpawnedFromManyThreadsOnceAndJoinWaitsForThem) {
  constexpr int spawners = 8;
  constexpr int per_spawner = 200;
  std::mutex seen_lock;
  std::multiset<int> seen;
  {
    // A cap no burst of these reaches: every spawn must be taken.
    Runtime runtime(RuntimeLimits{.max_task_threads = spawners * per_spawner * 2});
    std::vector<std::thread> threads;
    for (int s = 0; s < spawners; ++s)
      threads.emplace_back([&, s] {
        for (int i = 0; i < per_spawner; ++i)
          ASSERT_TRUE(runtime.spawn([&, id = s * per_spawner + i] {
            // A task that spawns another before it ends: join must wait for that one too.
            ASSERT_TRUE(runtime.spawn([&, id] {
              const std::lock_guard lock(seen_lock);
              seen.insert(id);
            }));
          }));
      });
    for (auto& t : threads) t.join();
    runtime.join();
    EXPECT_EQ(seen.size(), size_t{spawners * per_spawner});
  }
  for (int id = 0; id < spawners * per_spawner; ++id) ASSERT_EQ(seen.count(id), 1u) << id;
}

TEST(Runtime, BlockingWorkAnswersTasksThatWaitForIt) {
  Runtime runtime;
  // More waiting tasks than task threads: were blocking work queued behind them, none would end.
  const unsigned waiting = std::max(1u, std::thread::hardware_concurrency()) * 2;
  std::atomic<unsigned> answered{0};
  for (unsigned i = 0; i < waiting; ++i)
    ASSERT_TRUE(runtime.spawn([&runtime, &answered, i] {
      auto result = runtime.spawn_blocking([i] { return i * 2; });
      if (result.get() == i * 2) ++answered;
    }));
  runtime.join();
  EXPECT_EQ(answered.load(), waiting);
}

// Tasks that block until released, as a stalled request or an open dialog would.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_waiters(unsigned count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned waiting_ = 0;
  bool open_ = false;
};

// Polls `done` for up to 20 s: what is checked is that it happens, not how soon.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class BlockedTasks : public ::testing::TestWithParam<unsigned> {};

TEST_P(BlockedTasks, NeverHoldUpANewTaskAndThePoolShrinksBackOnceTheyEnd) {
  const unsigned processors = GetParam();
  Runtime runtime(RuntimeLimits{.processors = processors, .max_task_threads = 256, .linger = 20ms});
  EXPECT_EQ(runtime.task_threads(), processors);

  Gate gate;
  const unsigned blocked = processors * 4;
  std::atomic<unsigned> ended{0};
  for (unsigned i = 0; i < blocked; ++i)
    ASSERT_TRUE(runtime.spawn([&] {
      gate.wait();
      ++ended;
    }));
  ASSERT_TRUE(gate.wait_for_waiters(blocked));

  // With every thread of the resting pool blocked, a new task still runs, and so does one that
  // it starts in turn.
  std::promise<bool> ran;
  ASSERT_TRUE(runtime.spawn([&] { ASSERT_TRUE(runtime.spawn([&] { ran.set_value(true); })); }));
  auto answer = ran.get_future();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(ended.load(), 0u);

  gate.open();
  EXPECT_TRUE(eventually([&] { return ended.load() == blocked; }));
  EXPECT_TRUE(eventually([&] { return runtime.task_threads() == processors; })) << runtime.task_threads();
}

INSTANTIATE_TEST_SUITE_P(Processors, BlockedTasks, ::testing::Values(1u, 2u, 8u));

// A thread start that fails while `out_of_threads` is set, as std::thread does at a process limit.
ThreadStarter failing_while(const std::atomic<bool>& out_of_threads) {
  return [&out_of_threads](std::function<void()> body) {
    if (out_of_threads) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };
}

TEST(Runtime, ATaskWithoutAThreadIsRefusedSayingWhyAndCountsStayTrue) {
  std::atomic<bool> out_of_threads{false};
  Runtime runtime(
      RuntimeLimits{.processors = 1, .linger = 20ms, .start_thread = failing_while(out_of_threads)});
  Gate gate;
  ASSERT_TRUE(runtime.spawn([&] { gate.wait(); }));
  ASSERT_TRUE(gate.wait_for_waiters(1));

  out_of_threads = true;
  bool ran = false;
  const auto refused = runtime.spawn([&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no thread could be started: Resource temporarily unavailable");
  EXPECT_EQ(runtime.task_threads(), 1u);

  // Threads free up: the next task runs, and join returns with nothing left counted.
  out_of_threads = false;
  std::atomic<bool> later{false};
  EXPECT_TRUE(runtime.spawn([&] { later = true; }));
  gate.open();
  runtime.join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(later);
  EXPECT_EQ(runtime.task_threads(), 0u);
}

TEST(Runtime, StartsWithoutItsRestingThreadsWhenNoneCanStartAndGrowsLater) {
  std::atomic<bool> out_of_threads{true};
  Runtime runtime(RuntimeLimits{.processors = 4, .start_thread = failing_while(out_of_threads)});
  EXPECT_EQ(runtime.task_threads(), 0u);
  EXPECT_FALSE(runtime.spawn([] {}));

  out_of_threads = false;
  std::promise<void> ran;
  ASSERT_TRUE(runtime.spawn([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  runtime.join();
}

TEST(Runtime, RefusesATaskOnlyWhenEveryThreadUpToItsCapIsBusy) {
  Runtime runtime(RuntimeLimits{.processors = 1, .max_task_threads = 3, .linger = 20ms});
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runtime.spawn([&] { gate.wait(); }));
  ASSERT_TRUE(gate.wait_for_waiters(3));

  bool ran = false;
  const auto refused = runtime.spawn([&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "all 3 task threads are busy");

  gate.open();
  runtime.join();
  EXPECT_FALSE(ran);
  // Once threads are free again, tasks are taken as before.
  std::atomic<bool> later{false};
  EXPECT_TRUE(runtime.spawn([&] { later = true; }));
  runtime.join();
  EXPECT_TRUE(later);
}

// Starts `allowed` threads, then fails every start as std::thread does at a process limit.
// Counts the threads whose body still runs, so a test sees what really exists.
class LimitedStarter {
 public:
  explicit LimitedStarter(std::size_t allowed) : allowed_(allowed) {}

  ThreadStarter starter() {
    return [this](std::function<void()> body) {
      if (starts_.fetch_add(1) >= allowed_) throw std::system_error(EAGAIN, std::generic_category());
      ++running_;
      return std::thread([this, body = std::move(body)] {
        body();
        --running_;
      });
    };
  }
  std::size_t running() const { return running_; }

 private:
  const std::size_t allowed_;
  std::atomic<std::size_t> starts_{0};
  std::atomic<std::size_t> running_{0};
};

class RuntimeShortOfThreads : public ::testing::TestWithParam<std::size_t> {};

// None at all, one (a resting task thread but no blocking one), and every resting task thread
// with part of the blocking pool: a fixed pool that started some threads and then failed once
// joined threads that never ended.
TEST_P(RuntimeShortOfThreads, SaysWhyAnswersBlockingWorkAndEnds) {
  constexpr unsigned processors = 2;
  constexpr std::size_t blocking_pool = 4;
  const std::size_t allowed = GetParam();
  LimitedStarter limit(allowed);
  {
    Runtime runtime(RuntimeLimits{
        .processors = processors, .start_thread = limit.starter(), .start_blocking_thread = limit.starter()});
    const auto& started = runtime.started();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no thread could be started: Resource temporarily unavailable");
    EXPECT_EQ(runtime.task_threads(), std::min<std::size_t>(allowed, processors));
    EXPECT_EQ(runtime.blocking_threads(), allowed - runtime.task_threads());
    ASSERT_LT(runtime.blocking_threads(), blocking_pool);
    EXPECT_EQ(limit.running(), runtime.task_threads() + runtime.blocking_threads());

    // Blocking work is answered whether or not a blocking thread exists.
    auto answer = runtime.spawn_blocking([] { return 42; });
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 42);
    runtime.join();
    EXPECT_EQ(limit.running(), 0u);
    EXPECT_EQ(runtime.task_threads() + runtime.blocking_threads(), 0u);
  }
  EXPECT_EQ(limit.running(), 0u);
}

INSTANTIATE_TEST_SUITE_P(StartedBeforeFailing, RuntimeShortOfThreads, ::testing::Values(0u, 1u, 4u));

// Blocking work handed over while the runtime is joined is done exactly once: by a pool thread
// not yet gone, or by its caller once none is left, never left queued with no thread to take it.
TEST(Runtime, BlockingWorkPostedWhileJoiningIsDoneOnce) {
  constexpr int posters = 4;
  constexpr int per_poster = 100;
  std::atomic<int> done[posters * per_poster] = {};
  {
    Runtime runtime(RuntimeLimits{.processors = 2});
    std::vector<std::thread> threads;
    std::vector<std::future<void>> answers[posters];
    for (int p = 0; p < posters; ++p)
      threads.emplace_back([&, p] {
        for (int i = 0; i < per_poster; ++i)
          answers[p].push_back(runtime.spawn_blocking([&, id = p * per_poster + i] { ++done[id]; }));
      });
    runtime.join();
    for (auto& t : threads) t.join();
    for (auto& list : answers)
      for (auto& answer : list) ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  }
  for (int id = 0; id < posters * per_poster; ++id) ASSERT_EQ(done[id].load(), 1) << id;
}

}  // namespace
}  // namespace vm
