// A parser of the semver 2.0.0 grammar. Numeric identifiers carry no leading zeros, so two
// versions are the same exactly when their parts are equal as text.

#include "updater/semantic_version.hpp"

#include <charconv>

namespace vm {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty text counts as all digits; every caller rejects empty parts before relying on this.
bool all_digits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::uint64_t> read_core_number(std::string_view part, std::string_view what) {
  if (part.empty() || !all_digits(part)) return fail("the {} version is not a number", what);
  if (part.size() > 1 && part.front() == '0') return fail("the {} version has a leading zero", what);
  std::uint64_t value = 0;
  // from_chars reports result_out_of_range past 18446744073709551615, so "18446744073709551616" is
  // refused as too large.
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return fail("the {} version is too large", what);
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones of a pre-release must not
// start with a zero, while build metadata may.
Result<std::vector<std::string>> read_identifiers(std::string_view text, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> identifiers;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    // "1.2.3-" and "1.2.3-alpha..1" both end here with an empty identifier.
    if (id.empty()) return fail("an identifier of the {} is empty", what);
    for (const char c : id)
      if (!is_identifier_char(c)) return fail("the {} holds the character '{}'", what, c);
    // Only purely numeric identifiers count: "01" is refused in a pre-release, while "0a" is
    // allowed, and build metadata keeps "001".
    if (pre_release && id.size() > 1 && id.front() == '0' && all_digits(id))
      return fail("a numeric identifier of the pre-release has a leading zero");
    identifiers.emplace_back(id);
    if (dot == std::string_view::npos) return identifiers;
    text.remove_prefix(dot + 1);
  }
}

Result<SemanticVersion> parse(std::string_view text) {
  // Only one leading "v" is dropped; "vv1.2.3" fails on the major number.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  SemanticVersion version;
  // Build metadata is cut off first because it may hold dashes: in "1.2.3+exp-1" the dash search
  // then sees only "1.2.3".
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = read_identifiers(text.substr(plus + 1), false);
    if (!build) return std::move(build).take_error();
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The core numbers hold no dash, so the first dash starts the pre-release and later dashes stay
  // inside it: "1.2.3-rc-1" gives the single identifier "rc-1".
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = read_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::move(pre).take_error();
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  constexpr std::string_view names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return fail("it needs three numbers separated by dots");
    auto number = read_core_number(text.substr(0, dot), names[i]);
    if (!number) return std::move(number).take_error();
    *parts[i] = *number;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return version;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto version = parse(text);
  // The message quotes the text as given, with its "v" if it had one.
  if (!version) return fail("{} is not a semantic version: {}", text, version.error());
  return version;
}

bool version_differs(const SemanticVersion& running, const SemanticVersion& announced) {
  // The defaulted equality compares build metadata too, so "1.2.3+a" and "1.2.3+b" count as
  // different and the other is offered.
  return !(running == announced);
}

}  // namespace vm
