// The page's direct use of the RAR tool: list one archive, or extract one into a folder, on any
// paths given, apart from the library queue and the database.
#pragma once

#include <string>

#include "base/result.hpp"
#include "host/runtime.hpp"
#include "pipeline/archive_records.hpp"

namespace vm {

Result<ArchiveListing> list_archive(Runtime& runtime, std::string path);
Result<ExtractResult> extract_archive(Runtime& runtime, std::string path, std::string dest_dir);

}  // namespace vm
