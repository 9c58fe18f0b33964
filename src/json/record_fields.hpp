// Reading a record from a command argument: an object by key or an array by position, with the
// JSON reader's reasons for a refusal ("missing field `k`", "duplicate field `k`", ...).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/args.hpp"

namespace vm {

class RecordFields {
 public:
  // `element` must be an object, or an array of exactly `field_count` values; with
  // `defaults_trailing` an array may also stop early.
  static Result<RecordFields> open(const nlohmann::json& element, std::string_view record_name,
                                   size_t field_count, bool defaults_trailing = false) {
    if (element.is_object()) {
      if (auto repeated = repeated_key(element)) return fail("duplicate field `{}`", *repeated);
      return RecordFields(element, false);
    }
    if (element.is_array()) {
      // A JSON reader walks the values first, so a value of a wrong type outranks the length.
      RecordFields fields(element, true);
      if (element.size() > field_count)
        fields.length_ = fail("invalid length {}, expected fewer elements in array", element.size());
      else if (element.size() < field_count && !defaults_trailing)
        fields.length_ = fail("invalid length {}, expected struct {} with {} elements", element.size(),
                              record_name, field_count);
      return fields;
    }
    return fail("invalid type: {}, expected struct {}", describe_json(element), record_name);
  }

  // The value of field `index` (its position) called `key`, or nullptr when it is not given.
  const nlohmann::json* find(size_t index, std::string_view key) const {
    if (positional_) return index < element_->size() ? &(*element_)[index] : nullptr;
    const auto it = element_->find(key);
    return it == element_->end() ? nullptr : &*it;
  }

  // The read* calls fill a field or note why they could not; `finish` answers the first value of
  // a wrong type, then a wrong array length, and only then a missing field, as a JSON reader that
  // walks the members would.
  template <typename T>
  void read_required(size_t index, std::string_view key, ArgReader<T> read, T& out) {
    const nlohmann::json* value = find(index, key);
    if (!value) {
      if (!missing_) missing_ = fail("missing field `{}`", key);
      return;
    }
    take(read(*value), out);
  }

  // Missing and null both give none.
  template <typename T>
  void read_optional(size_t index, std::string_view key, ArgReader<T> read, std::optional<T>& out) {
    const nlohmann::json* value = find(index, key);
    if (!value || value->is_null()) return;
    T read_value{};
    if (take(read(*value), read_value)) out = std::move(read_value);
  }

  // Missing keeps `out` as it is (its default); a given value, null included, must be of the type.
  template <typename T>
  void read_or_default(size_t index, std::string_view key, ArgReader<T> read, T& out) {
    if (const nlohmann::json* value = find(index, key)) take(read(*value), out);
  }

  Result<void> finish() && {
    if (wrong_) return std::move(*wrong_);
    if (length_) return std::move(*length_);
    if (missing_) return std::move(*missing_);
    return {};
  }

 private:
  RecordFields(const nlohmann::json& element, bool positional)
      : element_(&element), positional_(positional) {}

  template <typename T>
  bool take(Result<T> read, T& out) {
    if (read) {
      out = std::move(*read);
      return true;
    }
    if (!wrong_) wrong_ = std::move(read).take_error();
    return false;
  }

  const nlohmann::json* element_;
  bool positional_;
  std::optional<Error> wrong_;
  std::optional<Error> length_;
  std::optional<Error> missing_;
};

// Reads a JSON array of records with `read`; the first bad element refuses the whole list.
template <typename T>
Result<std::vector<T>> read_record_list(const nlohmann::json& value, ArgReader<T> read) {
  if (!value.is_array()) return fail("invalid type: {}, expected a sequence", describe_json(value));
  std::vector<T> records;
  records.reserve(value.size());
  for (const auto& element : value) {
    auto record = read(element);
    if (!record) return std::move(record).take_error();
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace vm
