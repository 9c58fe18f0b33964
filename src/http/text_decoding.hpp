// Decoding a reply body to text by the character set its Content-Type names, with the labels
// and the decode algorithm of the WHATWG Encoding Standard. Decoding never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vm {

// The standard's name of the encoding a label stands for ("latin1" -> "windows-1252"), or
// nothing for a label the standard does not define.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The `charset` parameter of a Content-Type value, when the value is visible ASCII and parses as a
// media type.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// Decodes `bytes` as the encoding named by `encoding` (a name from `encoding_for_label`): a
// UTF-8 or UTF-16 byte-order mark overrides it and is removed, malformed sequences become
// U+FFFD. The result is UTF-8.
std::string decode_text(std::string_view bytes, std::string_view encoding);

// The whole step for a reply: the Content-Type's charset, looked up, else UTF-8; then decoded.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace vm
