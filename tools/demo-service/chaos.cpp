// Seeded random faults: a stateless mix of seed, file name and request number drives each
// choice, so the same seed gives the same faults to the same file's n-th request in every run.
#include "chaos.hpp"

#include <string_view>

namespace vm::demo {
namespace {

// The order must match ChaosKind's, because kind_named turns an index into a kind and
// injection_json looks a kind's name up by its value.
constexpr std::string_view kind_names[] = {"cut", "status", "stall", "flip", "ignore_range"};

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// FNV-1a: stable across compilers and runs, unlike std::hash.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// The random numbers of one request, drawn one after another.
class Dice {
 public:
  // Seed, file hash and request number are mixed in stages, so neighbouring seeds or request
  // numbers give unrelated streams, and nothing from threads or clocks enters the state.
  Dice(std::uint64_t seed, std::string_view file, std::uint64_t request)
      : state_(splitmix64(seed ^ splitmix64(name_hash(file) ^ splitmix64(request)))) {}
  std::uint64_t next() { return state_ = splitmix64(state_); }
  // The top 53 bits scaled by 2^-53 give a double in [0, 1), so a rate of 0 never faults and a
  // rate of 1 always does.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // `n` must not be zero; decide_chaos only calls this once it knows the kinds list is not empty.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

// Only an exact match counts, so a misspelt or differently cased name gives none and
// read_chaos_settings rejects the list.
std::optional<ChaosKind> kind_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kind_names); ++i)
    if (kind_names[i] == name) return static_cast<ChaosKind>(i);
  return std::nullopt;
}

}  // namespace

ChaosDecision decide_chaos(const ChaosSettings& settings, const std::string& file, std::uint64_t request,
                           const RequestShape& shape) {
  ChaosDecision decision;
  Dice dice(settings.seed, file, request);
  // An empty kinds list, which read_chaos_settings accepts, means no request ever faults.
  if (settings.kinds.empty() || dice.unit() >= settings.rate) return decision;
  // The draws always come in the same order (rate, kind, position, stall length), even when a kind
  // uses none of the last two, so a given seed keeps giving the same choices.
  Injection injection{file, request, settings.kinds[dice.below(settings.kinds.size())], {}, {}, {}};
  const std::uint64_t position_draw = dice.next();
  const bool long_stall = dice.unit() < 0.5;
  // A position fault hits a request that starts before it, so it lies after the first byte
  // asked for (or at 0 for a request of the whole file) and before the end.
  std::optional<std::uint64_t> position;
  // Example: a whole file of 1000 bytes gives a position from 0 to 999. A range from 400 gives 401
  // + draw % 599, so 401 to 999. A range from 999, or an empty file, leaves no position.
  if (shape.start == 0 && shape.size > 0) {
    position = position_draw % shape.size;
  } else if (shape.size > shape.start + 1) {
    position = shape.start + 1 + position_draw % (shape.size - shape.start - 1);
  }

  FaultKnobs knobs;
  switch (injection.kind) {
    case ChaosKind::status:
      decision.fault.fail_status = settings.status;
      injection.status = settings.status;
      break;
    case ChaosKind::ignore_range:
      // An early return carries a FaultDecision with neither field set, so the request is served
      // normally and no injection is listed.
      if (!shape.has_range) return decision;
      knobs.ignore_range = true;
      break;
    case ChaosKind::cut:
    case ChaosKind::stall:
    case ChaosKind::flip:
      if (!position) return decision;
      injection.offset = position;
      if (injection.kind == ChaosKind::cut) knobs.close_after = position;
      if (injection.kind == ChaosKind::flip) knobs.flip_byte_at = position;
      if (injection.kind == ChaosKind::stall) {
        knobs.stall_after = position;
        knobs.stall_seconds = long_stall ? settings.long_stall_seconds : settings.short_stall_seconds;
        injection.seconds = knobs.stall_seconds;
      }
      break;
  }
  // A status fault carries no knobs, so the request gets only the status.
  if (!decision.fault.fail_status) decision.fault.knobs = knobs;
  decision.injection = std::move(injection);
  return decision;
}

// Seed and rate are required. A given "kinds" list replaces the default list entirely. "status"
// and both stall lengths are optional and otherwise keep their defaults.
Result<ChaosSettings> read_chaos_settings(const nlohmann::ordered_json& body) {
  ChaosSettings settings;
  const auto seed = body.find("seed");
  // is_number_unsigned rejects negative and fractional seeds.
  if (seed == body.end() || !seed->is_number_unsigned()) return fail("\"seed\" must be a whole number");
  settings.seed = seed->get<std::uint64_t>();
  const auto rate = body.find("rate");
  if (rate == body.end() || !rate->is_number() || *rate < 0 || *rate > 1)
    return fail("\"rate\" must be a number from 0 to 1");
  settings.rate = rate->get<double>();
  if (const auto kinds = body.find("kinds"); kinds != body.end()) {
    if (!kinds->is_array()) return fail("\"kinds\" must be a list of fault names");
    settings.kinds.clear();
    for (const auto& name : *kinds) {
      const auto kind = name.is_string() ? kind_named(name.get<std::string>()) : std::nullopt;
      if (!kind) return fail("unknown fault kind {}", name.dump());
      settings.kinds.push_back(*kind);
    }
  }
  if (const auto it = body.find("status"); it != body.end()) {
    if (!it->is_number_integer() || *it < 100 || *it > 599) return fail("status must be an HTTP status");
    settings.status = it->get<int>();
  }
  // Both stall lengths go through one check by pairing each key with a pointer to its field.
  for (const auto& [key, target] : {std::pair{"short_stall_seconds", &settings.short_stall_seconds},
                                    std::pair{"long_stall_seconds", &settings.long_stall_seconds}}) {
    if (const auto it = body.find(key); it != body.end()) {
      if (!it->is_number() || *it < 0) return fail("\"{}\" must be a number of seconds", key);
      *target = it->get<double>();
    }
  }
  return settings;
}

nlohmann::ordered_json injection_json(const Injection& injection) {
  nlohmann::ordered_json out;
  out["file"] = injection.file;
  out["request"] = injection.request;
  out["kind"] = kind_names[static_cast<std::size_t>(injection.kind)];
  // "offset" is always present, and null for kinds without a position; "seconds" and "status"
  // appear only when set.
  out["offset"] =
      injection.offset ? nlohmann::ordered_json(*injection.offset) : nlohmann::ordered_json(nullptr);
  if (injection.seconds) out["seconds"] = *injection.seconds;
  if (injection.status) out["status"] = *injection.status;
  return out;
}

}  // namespace vm::demo
