// The archive commands: each hands the tool to a blocking task and waits for its answer, turning
// a task that ended abnormally into the command's own text.

#include "pipeline/archive_commands.hpp"

#include <utility>

#include "pipeline/rar_tool.hpp"

namespace vm {

Result<ArchiveListing> list_archive(Runtime& runtime, std::string path) {
  auto task = spawn_listing_task(runtime, std::move(path));
  return await_task(task, "archive listing");
}

Result<ExtractResult> extract_archive(Runtime& runtime, std::string path, std::string dest_dir) {
  auto task = spawn_extract_archive_task(runtime, std::move(path), std::move(dest_dir));
  return await_task(task, "archive extraction");
}

}  // namespace vm
