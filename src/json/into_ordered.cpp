// Recursion follows the value's nesting, which the outside-JSON reader bounds; every member is
// moved over and its parsed form freed before the next, so the two forms overlap by one member.

#include "json/into_ordered.hpp"

#include <utility>

namespace vm {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json into_ordered(json&& value) {
  switch (value.type()) {
    case json::value_t::object: {
      ordered_json out = ordered_json::object();
      auto& from = value.get_ref<json::object_t&>();
      // The members of a map are distinct already: appended to the ordered object's vector
      // directly, without the search for an equal key its insertion makes for every member.
      auto& into = static_cast<ordered_json::object_t::Container&>(out.get_ref<ordered_json::object_t&>());
      into.reserve(from.size());
      for (auto member = from.begin(); member != from.end(); member = from.erase(member))
        into.emplace_back(member->first, into_ordered(std::move(member->second)));
      return out;
    }
    case json::value_t::array: {
      ordered_json out = ordered_json::array();
      auto& from = value.get_ref<json::array_t&>();
      auto& into = out.get_ref<ordered_json::array_t&>();
      into.reserve(from.size());
      for (json& element : from) {
        into.push_back(into_ordered(std::move(element)));
        element = nullptr;
      }
      json::array_t().swap(from);
      return out;
    }
    case json::value_t::string:
      return ordered_json(std::move(value.get_ref<json::string_t&>()));
    default:
      // The scalars, which own no memory (binary values never come from JSON text).
      return ordered_json(value);
  }
}

}  // namespace vm
