// The bounds are measured by a scan ahead of the parser, so a value past them is never built:
// nlohmann's parser itself keeps its levels on the heap, but much of what follows a parse does not.

#include "json/outside_json.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <vector>

namespace vm {
namespace {

using nlohmann::json;
using Event = json::parse_event_t;

// Builds the value from the parser's events and shows them to the observer. nlohmann's own
// callback parser looks through a parent's members for a discarded one each time an object ends,
// so its time grows with the square of a list of objects (minutes for half a million); nothing
// is discarded here, so nothing needs that search.
class ObservedBuilder {
 public:
  ObservedBuilder(json& root, const JsonObserver& observe) : root_(root), observe_(observe) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return scalar(value); }
  bool string(json::string_t& value) { return scalar(std::move(value)); }
  bool binary(json::binary_t& value) { return scalar(json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    notify(Event::object_start, json::value_t::discarded);
    levels_.push_back(place(json::object()));
    return true;
  }
  bool key(json::string_t& name) {
    if (observe_) {
      json key = name;
      observe_(depth(), Event::key, key);
    }
    member_ = &(*levels_.back())[std::move(name)];
    return true;
  }
  bool end_object() { return end(Event::object_end); }

  bool start_array(std::size_t) {
    notify(Event::array_start, json::value_t::discarded);
    levels_.push_back(place(json::array()));
    return true;
  }
  bool end_array() { return end(Event::array_end); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    std::size_t byte = 0;
    if constexpr (std::is_same_v<Exception, json::parse_error>) byte = error.byte;
    fault_ = JsonFault{JsonFault::Kind::syntax, json_error_text(error), byte};
    return false;
  }

  std::optional<JsonFault> fault() && { return std::move(fault_); }

 private:
  int depth() const { return static_cast<int>(levels_.size()); }

  void notify(Event event, json value) {
    if (observe_) observe_(depth(), event, value);
  }

  bool scalar(json value) {
    if (observe_) observe_(depth(), Event::value, value);
    place(std::move(value));
    return true;
  }

  bool end(Event event) {
    json* finished = levels_.back();
    levels_.pop_back();
    if (observe_) observe_(depth(), event, *finished);
    return true;
  }

  // Puts a value where the parser is: the root, the next array element or the member whose key
  // came last.
  json* place(json value) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& level = *levels_.back();
    if (level.is_array()) {
      level.push_back(std::move(value));
      return &level.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  json& root_;
  const JsonObserver& observe_;
  std::vector<json*> levels_;  // the open arrays and objects, outermost first
  json* member_ = nullptr;     // the member of the innermost object whose value comes next
  std::optional<JsonFault> fault_;
};

}  // namespace

std::optional<JsonOverrun> first_overrun(std::string_view text, JsonBounds bounds) {
  std::size_t depth = 0;
  std::size_t values = 0;
  bool in_string = false;
  bool in_token = false;  // inside a number, true, false or null
  const auto count_value = [&] { return ++values > bounds.values; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote included, cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    const bool starts_token = !in_token;
    in_token = false;
    switch (c) {
      case '"':
        in_string = true;
        if (count_value()) return JsonOverrun{JsonOverrun::Bound::values, i + 1};
        break;
      case '[':
      case '{':
        if (++depth > bounds.depth) return JsonOverrun{JsonOverrun::Bound::depth, i + 1};
        if (count_value()) return JsonOverrun{JsonOverrun::Bound::values, i + 1};
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        in_token = true;
        if (starts_token && count_value()) return JsonOverrun{JsonOverrun::Bound::values, i + 1};
        break;
    }
  }
  return std::nullopt;
}

std::string json_error_text(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::variant<nlohmann::json, JsonFault> parse_outside_json(std::string_view text,
                                                           const JsonObserver& observe) {
  if (const auto overrun = first_overrun(text)) {
    if (overrun->bound == JsonOverrun::Bound::depth)
      return JsonFault{
          JsonFault::Kind::too_deep,
          fmt::format("nesting deeper than {} levels at byte {}", json_depth_limit, overrun->byte),
          overrun->byte};
    return JsonFault{JsonFault::Kind::too_many_values,
                     fmt::format("more than {} keys and values at byte {}", json_value_limit, overrun->byte),
                     overrun->byte};
  }
  json value;
  ObservedBuilder builder(value, observe);
  try {
    if (json::sax_parse(text.begin(), text.end(), &builder)) return value;
  } catch (const nlohmann::json::exception& e) {
    // From an observer: the parser itself reports its errors to the builder.
    return JsonFault{JsonFault::Kind::syntax, json_error_text(e), 0};
  }
  // The builder stops the parser only at an error, which it keeps.
  return *std::move(builder).fault();
}

}  // namespace vm
