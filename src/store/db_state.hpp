// Where the database lives. No connection is kept: every operation opens its own.
#pragma once

#include <filesystem>

namespace vm {

struct DbState {
  std::filesystem::path db_path;
};

}  // namespace vm
