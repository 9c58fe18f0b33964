// What the page sees of a self-update: the state, the line it shows and whether it offers a
// restart; the answer of both update commands and the payload of every progress event.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vm {

inline constexpr std::string_view update_progress_event = "update://progress";

struct UpdateChecking {};
struct UpdateUpToDate {};
struct UpdateAvailable {
  std::string version;  // as the manifest writes it
  std::string notes;
};
struct UpdateDownloading {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // none when the response announced no length
};
struct UpdateReadyToRestart {};

using UpdateState =
    std::variant<UpdateChecking, UpdateUpToDate, UpdateAvailable, UpdateDownloading, UpdateReadyToRestart>;

struct UpdateStatus {
  UpdateState state;
  std::string message;
  bool offers_restart = false;
};

std::string update_status_message(const UpdateState& state);

// The status of `state`: its message, and a restart offered only once the update is installed.
UpdateStatus update_status(UpdateState state);

// {"state": {"state": tag, fields...}, "message": ..., "offersRestart": ...}
nlohmann::ordered_json encode_update_status(const UpdateStatus& status);

}  // namespace vm
