// What tests steer and inspect through the /__control/ endpoints: the request log, received log
// uploads, fault knobs of download files, seeded chaos, endpoint overrides, paths that never
// answer and the latency of every request.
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

#include "chaos.hpp"
#include "fault_knobs.hpp"

namespace vm::demo {

struct EndpointOverride {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // sent as "Location" when not empty, to send the client elsewhere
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
  // "<region>/<name>" win over those of "<name>", and a file without knobs gets what the chaos
  // decides, if any is set. None: no fault for this request.
  std::optional<FaultDecision> take_fault(const std::string& region_and_name, const std::string& name,
                                          const RequestShape& shape);

  // Starts seeded chaos afresh: request numbers count from 1 again and the injection list empties.
  void set_chaos(ChaosSettings settings);
  nlohmann::ordered_json injections() const;

  void set_override(std::string path, EndpointOverride reply);
  void clear_override(const std::string& path);
  std::optional<EndpointOverride> override_for(const std::string& path) const;

  void add_never_answer(std::string path);
  bool never_answers(const std::string& path) const;

  // How long every request but the controls waits before it is answered, as from a far-away service.
  void set_latency(double seconds);
  double latency() const;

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
  std::optional<ChaosSettings> chaos_;
  std::map<std::string, std::uint64_t> chaos_requests_;  // per file name
  std::vector<Injection> injections_;
  std::map<std::string, EndpointOverride> overrides_;
  std::set<std::string> never_answer_;
  double latency_seconds_ = 0;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
};

// Waits in 100 ms slices for `seconds` (none: for ever) or until a reset or the server's stop.
// Answers false when the server is stopping.
bool wait_unless_reset(const ControlState& control, std::optional<double> seconds,
                       const std::function<bool()>& keep_waiting = {});

}  // namespace vm::demo
