// The single-file download side: its HTTP client (read time-out 60 s unless set otherwise), the waits
// before a transfer is tried again, and the registry of the transfers in progress with their cancel flags.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/locked.hpp"
#include "config/deployment.hpp"
#include "http/http_client.hpp"

namespace vm {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The wait after the first and after the second interrupted attempt.
using RetryWaits = std::array<std::chrono::milliseconds, 2>;

struct DownloadState {
  using Registry = Locked<std::map<std::string, CancelFlag>>;

  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>("download registry poisoned");
  RetryWaits retry_waits = config::retry_waits;
};

}  // namespace vm
