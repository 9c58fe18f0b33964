// The cover cache: "covers/<prodNum>.png" in the application-data folder, fetched once from the
// service. Failures go to the support log, never to the page.
#pragma once

#include <cstdint>

#include "api/api_state.hpp"
#include "base/result.hpp"
#include "host/data_dir_state.hpp"
#include "host/runtime.hpp"

namespace vm {

// Answers null always; a failure becomes one "COVER ERROR" line in the support log.
Result<void> fetch_cover_art(const ApiState& api, const DataDirState& data_dir, Runtime& runtime,
                             int64_t prod_num);

}  // namespace vm
