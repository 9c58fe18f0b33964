// Fuzzes the decoding of a reply body by the charset of its Content-Type, as `api_login_raw`
// answers it. The input is the Content-Type value, a line feed, then the body; without a line feed
// the reply has no Content-Type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"
#include "check.hpp"
#include "http/text_decoding.hpp"

namespace {

bool is_ascii(std::string_view bytes) {
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Encodings in which ASCII text stands for itself.
bool keeps_ascii(std::string_view encoding) {
  return encoding != "UTF-16LE" && encoding != "UTF-16BE" && encoding != "ISO-2022-JP" &&
         encoding != "replacement";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t feed = input.find('\n');
  std::optional<std::string_view> content_type;
  std::string_view body = input;
  if (feed != std::string_view::npos) {
    content_type = input.substr(0, feed);
    body = input.substr(feed + 1);
  }

  const std::string text = vm::decode_body(body, content_type);
  FUZZ_CHECK(vm::is_valid_utf8(text));

  std::string_view encoding = "UTF-8";
  if (content_type)
    if (const auto charset = vm::charset_of_content_type(*content_type))
      encoding = vm::encoding_for_label(*charset).value_or("UTF-8");
  if (is_ascii(body) && keeps_ascii(encoding)) FUZZ_CHECK(text == body);
  return 0;
}
