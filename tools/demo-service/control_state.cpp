// What tests steer and inspect through the /__control/ endpoints.
// Every method takes the lock for one map or list operation and copies out what it answers.
#include "control_state.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vm::demo {

// Entries keep arrival order, and requests() hands back a copy of the whole array.
void ControlState::record_request(nlohmann::ordered_json entry) {
  const std::lock_guard lock(mutex_);
  requests_.push_back(std::move(entry));
}

nlohmann::ordered_json ControlState::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void ControlState::record_logfile(nlohmann::ordered_json entry) {
  const std::lock_guard lock(mutex_);
  logfiles_.push_back(std::move(entry));
}

nlohmann::ordered_json ControlState::logfiles() const {
  const std::lock_guard lock(mutex_);
  return logfiles_;
}

// The generation goes up only after the lock is released with everything cleared, so a wait that
// sees the new number ends and any request after it finds the cleared state.
void ControlState::reset() {
  {
    const std::lock_guard lock(mutex_);
    requests_ = nlohmann::ordered_json::array();
    logfiles_ = nlohmann::ordered_json::array();
    faults_.clear();
    chaos_.reset();
    chaos_requests_.clear();
    injections_.clear();
    overrides_.clear();
    never_answer_.clear();
    latency_seconds_ = 0;
  }
  ++generation_;
}

void ControlState::set_faults(std::string file, FaultKnobs knobs) {
  const std::lock_guard lock(mutex_);
  // Replacing a file's knobs restarts its count, so fail_first and times apply afresh.
  faults_[std::move(file)] = FaultEntry{std::move(knobs), 0};
}

std::optional<FaultDecision> ControlState::take_fault(const std::string& region_and_name,
                                                      const std::string& name, const RequestShape& shape) {
  const std::lock_guard lock(mutex_);
  // The region-qualified key is tried first. Chaos counts by bare name, so one file under two
  // regions shares a single request numbering.
  auto it = faults_.find(region_and_name);
  if (it == faults_.end()) it = faults_.find(name);
  if (it == faults_.end()) {
    if (!chaos_) return std::nullopt;
    // Deciding is a few multiplications, cheap enough to do under the lock with the count.
    auto chaos = decide_chaos(*chaos_, name, ++chaos_requests_[name], shape);
    if (chaos.injection) injections_.push_back(std::move(*chaos.injection));
    return chaos.fault;
  }
  auto& entry = it->second;
  // `n` is this request's 0-based index. Example: with fail_first 2 and times 1, requests 0 and 1
  // get the status, request 2 gets the knobs, and later ones get an empty decision and are served
  // normally.
  const auto n = entry.seen++;
  FaultDecision decision;
  if (n < entry.knobs.fail_first) {
    decision.fail_status = entry.knobs.status;
  } else if (!entry.knobs.times || n - entry.knobs.fail_first < *entry.knobs.times) {
    decision.knobs = entry.knobs;
  }
  return decision;
}

void ControlState::set_chaos(ChaosSettings settings) {
  const std::lock_guard lock(mutex_);
  chaos_ = std::move(settings);
  chaos_requests_.clear();
  injections_.clear();
}

nlohmann::ordered_json ControlState::injections() const {
  const std::lock_guard lock(mutex_);
  auto out = nlohmann::ordered_json::array();
  for (const auto& injection : injections_) out.push_back(injection_json(injection));
  return out;
}

void ControlState::set_override(std::string path, EndpointOverride reply) {
  const std::lock_guard lock(mutex_);
  overrides_[std::move(path)] = std::move(reply);
}

void ControlState::clear_override(const std::string& path) {
  const std::lock_guard lock(mutex_);
  overrides_.erase(path);
}

std::optional<EndpointOverride> ControlState::override_for(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  const auto it = overrides_.find(path);
  if (it == overrides_.end()) return std::nullopt;
  return it->second;
}

void ControlState::add_never_answer(std::string path) {
  const std::lock_guard lock(mutex_);
  never_answer_.insert(std::move(path));
}

bool ControlState::never_answers(const std::string& path) const {
  const std::lock_guard lock(mutex_);
  return never_answer_.count(path) > 0;
}

void ControlState::set_latency(double seconds) {
  const std::lock_guard lock(mutex_);
  latency_seconds_ = seconds;
}

double ControlState::latency() const {
  const std::lock_guard lock(mutex_);
  return latency_seconds_;
}

bool wait_unless_reset(const ControlState& control, std::optional<double> seconds,
                       const std::function<bool()>& keep_waiting) {
  // The generation is read first, so a reset that happens while the deadline is being worked out
  // still ends the wait.
  const auto generation = control.generation();
  // Beyond a day is as good as for ever, and keeps the deadline arithmetic from overflowing.
  if (seconds && *seconds > 86400) seconds.reset();
  const auto until = seconds ? std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(*seconds))
                             : std::chrono::steady_clock::time_point::max();
  // keep_waiting is asked once per slice, and answering false ends the wait early.
  while (!control.stopping() && control.generation() == generation &&
         std::chrono::steady_clock::now() < until && (!keep_waiting || keep_waiting())) {
    const auto left = until - std::chrono::steady_clock::now();
    // Slices of at most 100 ms let a reset, stop or keep_waiting change be noticed quickly; the
    // last slice shrinks to meet the deadline.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
  // A reset, the deadline or keep_waiting ending the wait all give true; only a stopping server
  // gives false.
  return !control.stopping();
}

}  // namespace vm::demo
