// Semantic versions by the semver 2.0.0 grammar, and the rule that decides whether an announced
// release is offered: any difference at all, older releases included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vm {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between "-" and "+"
  std::vector<std::string> build;        // identifiers after "+"

  bool operator==(const SemanticVersion&) const = default;
};

// "1.2.3", "v1.2.3-beta.1+exp.sha.5114f85"; a leading "v" is accepted and dropped.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// True unless major, minor, patch, pre-release and build metadata are all equal.
bool version_differs(const SemanticVersion& running, const SemanticVersion& announced);

}  // namespace vm
