// One program per application-data folder: an exclusive lock on the folder itself, held for the
// life of the process and let go by the kernel however the process ends, a crash included.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace vm {

class InstanceLock {
 public:
  enum class State {
    held,            // this process is the one on the folder
    held_elsewhere,  // another process runs on the folder
    unavailable,     // no lock could be taken; the program runs as if it held it
  };

  // Makes the folder as setup does and takes the lock without waiting. After a restart the lock is
  // the one the earlier run handed over, so that no other start slips in between; a lock that is
  // held is handed over at the next restart in turn.
  explicit InstanceLock(const std::filesystem::path& data_dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }
  // Why the lock is unavailable; empty when the folder itself could not be made (setup says so).
  const std::string& problem() const { return problem_; }

 private:
  std::optional<UniqueFd> fd_;
  State state_ = State::unavailable;
  std::string problem_;
};

}  // namespace vm
