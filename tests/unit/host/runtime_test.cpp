// The asynchronous runtime: every task runs once, join waits for tasks that tasks spawn, and
// blocking work has its own pool, so tasks that wait for it cannot starve it.

#include "host/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vm {
namespace {

TEST(Runtime, RunsEveryTaskSpawnedFromManyThreadsOnceAndJoinWaitsForThem) {
  constexpr int spawners = 8;
  constexpr int per_spawner = 200;
  std::mutex seen_lock;
  std::multiset<int> seen;
  {
    Runtime runtime;
    std::vector<std::thread> threads;
    for (int s = 0; s < spawners; ++s)
      threads.emplace_back([&, s] {
        for (int i = 0; i < per_spawner; ++i)
          runtime.spawn([&, id = s * per_spawner + i] {
            // A task that spawns another before it ends: join must wait for that one too.
            runtime.spawn([&, id] {
              const std::lock_guard lock(seen_lock);
              seen.insert(id);
            });
          });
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
    runtime.spawn([&runtime, &answered, i] {
      auto result = runtime.spawn_blocking([i] { return i * 2; });
      if (result.get() == i * 2) ++answered;
    });
  runtime.join();
  EXPECT_EQ(answered.load(), waiting);
}

}  // namespace
}  // namespace vm
