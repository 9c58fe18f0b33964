// What tests steer and inspect through the /__control/ endpoints: the request log, received log
// uploads, fault knobs of download files, endpoint overrides and paths that never answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

struct EndpointOverride {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class ControlState {
 public:
  void record_request(nlohmann::ordered_json entry);
  nlohmann::ordered_json requests() const;
  void record_logfile(nlohmann::ordered_json entry);
  nlohmann::ordered_json logfiles() const;

  // Clears logs, knobs, overrides and never-answering paths; waits that started before end.
  void reset();
  std::uint64_t generation() const { return generation_.load(); }

  void set_faults(std::string file, FaultKnobs knobs);
  // Counts a request for `/files/<region>/<name>` and answers its faults; the knobs of
  // "<region>/<name>" win over those of "<name>". None: the file has no knobs.
  std::optional<FaultDecision> take_fault(const std::string& region_and_name, const std::string& name);

  void set_override(std::string path, EndpointOverride reply);
  void clear_override(const std::string& path);
  std::optional<EndpointOverride> override_for(const std::string& path) const;

  void add_never_answer(std::string path);
  bool never_answers(const std::string& path) const;

  void stop() { stopping_ = true; }
  bool stopping() const { return stopping_.load(); }

 private:
  struct FaultEntry {
    FaultKnobs knobs;
    std::uint64_t seen = 0;
  };

  mutable std::mutex mutex_;
  nlohmann::ordered_json requests_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json logfiles_ = nlohmann::ordered_json::array();
  std::map<std::string, FaultEntry> faults_;
  std::map<std::string, EndpointOverride> overrides_;
  std::set<std::string> never_answer_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
};

// Waits in 100 ms slices for `seconds` (none: for ever) or until a reset or the server's stop.
// Answers false when the server is stopping.
bool wait_unless_reset(const ControlState& control, std::optional<double> seconds,
                       const std::function<bool()>& keep_waiting = {});

}  // namespace vm::demo
