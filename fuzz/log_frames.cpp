// Fuzzes the cutting of the support log into upload frames: whole lines, every byte once, at most
// the limit unless a single line is longer, and no frame that the next line would still have fit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/log_upload.hpp"
#include "check.hpp"

namespace {

size_t first_line_length(std::string_view text) {
  const size_t feed = text.find('\n');
  return feed == std::string_view::npos ? text.size() : feed + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  const auto frames = vm::cut_log_frames(log);
  FUZZ_CHECK(!frames.empty());

  size_t offset = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string_view frame = frames[i];
    // Consecutive views of the log itself, so nothing was copied, changed or dropped.
    FUZZ_CHECK(frame.data() == log.data() + offset);
    offset += frame.size();
    FUZZ_CHECK(frame.size() <= vm::log_frame_limit || first_line_length(frame) == frame.size());
    if (i + 1 < frames.size()) {
      FUZZ_CHECK(!frame.empty() && frame.back() == '\n');
      FUZZ_CHECK(frame.size() + first_line_length(frames[i + 1]) > vm::log_frame_limit);
    }
  }
  FUZZ_CHECK(offset == log.size());

  // The boundary the form names closes it, and the frame sits whole inside.
  const std::string form = vm::log_upload_form(frames.front(), "b0undary");
  FUZZ_CHECK(form.find(frames.front()) != std::string::npos);
  FUZZ_CHECK(std::string_view(form).ends_with("\r\n--b0undary--\r\n"));
  return 0;
}
