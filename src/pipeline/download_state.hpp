// The single-file download side: its HTTP client (60 s read time-out) and the registry of the
// transfers in progress, each with its cancel flag.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "base/locked.hpp"
#include "http/http_client.hpp"

namespace vm {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DownloadState {
  using Registry = Locked<std::map<std::string, CancelFlag>>;

  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>("download registry poisoned");
};

}  // namespace vm
