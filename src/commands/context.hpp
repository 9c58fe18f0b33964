// The six shared states that start-up creates, in registration order, and the context a command
// handler draws its parameters from.
#pragma once

#include <memory>
#include <type_traits>

#include "api/api_state.hpp"
#include "host/data_dir_state.hpp"
#include "host/runtime.hpp"
#include "host/settings.hpp"
#include "host/shell.hpp"
#include "pipeline/download_queue_state.hpp"
#include "pipeline/download_state.hpp"
#include "store/db_state.hpp"
#include "system/credential_store.hpp"

namespace vm {

struct States {
  DbState db;
  SharedCredentialStore credentials;
  ApiState api;
  DownloadState download;
  DownloadQueueState queue;
  DataDirState data_dir;
};

// Everything a handler may name as a parameter besides its JSON arguments.
struct Context {
  const States& states;
  const Settings& settings;
  Shell& shell;
  Runtime& runtime;

  template <typename T>
  T& get() const {
    using U = std::remove_cvref_t<T>;
    // clang-format off
    if constexpr (std::is_same_v<U, DbState>) return states.db;
    else if constexpr (std::is_same_v<U, SharedCredentialStore>) return states.credentials;
    else if constexpr (std::is_same_v<U, ApiState>) return states.api;
    else if constexpr (std::is_same_v<U, DownloadState>) return states.download;
    else if constexpr (std::is_same_v<U, DownloadQueueState>) return states.queue;
    else if constexpr (std::is_same_v<U, DataDirState>) return states.data_dir;
    else if constexpr (std::is_same_v<U, Settings>) return settings;
    else if constexpr (std::is_same_v<U, Shell>) return shell;
    else if constexpr (std::is_same_v<U, Runtime>) return runtime;
    else static_assert(!sizeof(U), "not a state a handler can name");
    // clang-format on
  }
};

}  // namespace vm
