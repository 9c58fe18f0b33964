// Cutting one fuzz input into the several texts a reader takes, at line feeds: the last field
// takes the rest, and fields the input does not reach are none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

template <size_t N>
std::array<std::optional<std::string_view>, N> input_fields(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::array<std::optional<std::string_view>, N> fields;
  for (size_t i = 0; i < N; ++i) {
    const size_t feed = i + 1 < N ? rest.find('\n') : std::string_view::npos;
    if (feed == std::string_view::npos) {
      fields[i] = rest;
      break;
    }
    fields[i] = rest.substr(0, feed);
    rest.remove_prefix(feed + 1);
  }
  return fields;
}
