// The faults a download request can be given: the knobs of one file and the decision for one
// request, whether a test set the knobs or the seeded chaos chose them.
#pragma once

#include <cstdint>
#include <optional>

namespace vm::demo {

// Faults of one download file. Byte positions are offsets in the file, so a resumed request that
// starts at or beyond a position is not affected by it.
struct FaultKnobs {
  std::optional<std::uint64_t> close_after;  // cut the connection when the body reaches this offset
  std::uint64_t fail_first = 0;              // answer `status` to this many requests first
  int status = 503;
  std::optional<std::uint64_t> stall_after;   // stop sending at this offset ...
  std::optional<double> stall_seconds;        // ... for this long (none: until reset or hang-up)
  std::optional<std::uint64_t> flip_byte_at;  // serve this byte inverted
  bool ignore_range = false;                  // answer 200 with the whole file despite "Range"
  bool chunked = false;                       // send the body in chunked coding, with no Content-Length
  bool not_found = false;
  std::optional<std::uint64_t> times;  // the knobs above (not fail_first) apply this often
};

// What to do with one request of a file that has knobs.
struct FaultDecision {
  std::optional<int> fail_status;   // answer this status and nothing else
  std::optional<FaultKnobs> knobs;  // knobs that apply to this request
};

}  // namespace vm::demo
