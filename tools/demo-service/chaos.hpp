// Seeded random faults for download requests: which fault a request gets follows from the seed,
// the file's name and that file's request number alone, so a run repeats whatever the threads do.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "fault_knobs.hpp"

namespace vm::demo {

enum class ChaosKind { cut, status, stall, flip, ignore_range };

struct ChaosSettings {
  std::uint64_t seed = 0;
  double rate = 0;  // the share of requests that get a fault, 0 to 1
  std::vector<ChaosKind> kinds = {ChaosKind::cut, ChaosKind::status, ChaosKind::stall, ChaosKind::flip,
                                  ChaosKind::ignore_range};
  int status = 503;
  double short_stall_seconds = 0.2;  // a stall the client should sit out
  double long_stall_seconds = 3;     // a stall meant to outlast the client's read time-out
};

// What a request asks of a file: where its body starts and how long the file is.
struct RequestShape {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  bool has_range = false;
};

// One fault handed out, as the control endpoint lists it.
struct Injection {
  std::string file;
  std::uint64_t request = 0;  // 1 for the file's first request since the chaos was set
  ChaosKind kind = ChaosKind::cut;
  std::optional<std::uint64_t> offset;  // file offset of a cut, stall or flipped byte
  std::optional<double> seconds;        // length of a stall
  std::optional<int> status;
};

struct ChaosDecision {
  FaultDecision fault;
  std::optional<Injection> injection;
};

// The decision for request `request` (1-based) of `file`; no injection when the dice say no or
// the chosen fault cannot apply (a range ignored on a request without one, a position fault with
// no byte left to hit).
ChaosDecision decide_chaos(const ChaosSettings& settings, const std::string& file, std::uint64_t request,
                           const RequestShape& shape);

Result<ChaosSettings> read_chaos_settings(const nlohmann::ordered_json& body);
nlohmann::ordered_json injection_json(const Injection& injection);

}  // namespace vm::demo
