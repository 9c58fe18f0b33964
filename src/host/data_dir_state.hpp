// The application-data folder that start-up resolved and created.
#pragma once

#include <filesystem>

namespace vm {

struct DataDirState {
  std::filesystem::path dir;
};

}  // namespace vm
