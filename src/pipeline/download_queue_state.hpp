// The library queue: the pause flag, the cancel flag of each library being worked on, the
// pending libraries in arrival order, and whether a worker is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "base/locked.hpp"
#include "pipeline/download_state.hpp"

namespace vm {

struct DownloadQueueState {
  using CancelFlags = Locked<std::map<int64_t, CancelFlag>>;
  using Pending = Locked<std::deque<int64_t>>;

  std::shared_ptr<std::atomic<bool>> pause_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CancelFlags> cancel_flags = std::make_shared<CancelFlags>("download queue poisoned");
  std::shared_ptr<Pending> pending = std::make_shared<Pending>("download queue poisoned");
  std::shared_ptr<std::atomic<bool>> worker_running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vm
