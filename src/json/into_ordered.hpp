// Moving a parsed JSON value into the ordered form that command answers carry, letting the parsed
// form go piece by piece instead of holding both whole.
#pragma once

#include <nlohmann/json.hpp>

namespace vm {

// The same value, members in the sorted order of `value`'s objects. A service reply may hold
// up to the outside-JSON bound of keys and values; copying it would hold it twice at the peak.
nlohmann::ordered_json into_ordered(nlohmann::json&& value);

}  // namespace vm
