// UTF-8 decoding by the WHATWG rules, used for validation, repair and trimming.
// Each step yields a code point, or -1 for one maximal invalid subsequence.

#include "base/utf8.hpp"

#include <cstdint>

namespace vm {
namespace {

// One decoding result. Because length counts every byte of a maximal invalid subsequence, a caller
// can step past the whole bad run in one move and still see only one -1.
struct Step {
  int32_t code_point;  // -1 when the bytes are not valid
  size_t length;
};

// The caller must pass i < s.size(). The lead byte sets how many continuation bytes follow. For
// E0, ED, F0 and F4 it also narrows the range of the first continuation byte, which rules out
// overlong forms, surrogates and values above U+10FFFF. For example, "\xE0\x80" yields {-1, 1},
// since 0x80 is below 0xA0.
Step decode_one(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need = 0;
  int32_t cp = 0;
  uint8_t lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
    need = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
    need = 3;
    cp = b0 & 0x07;
  } else {
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence, so each one is a single invalid
    // byte.
    return {-1, 1};
  }
  size_t n = 1;
  for (; n <= need; ++n) {
    // The length returned leaves out the byte that broke the sequence, so that byte starts the
    // next step. For example, "\xE2\x82" at the end of input yields {-1, 2}.
    if (i + n >= s.size()) return {-1, n};
    const auto b = static_cast<uint8_t>(s[i + n]);
    if (b < lower || b > upper) return {-1, n};
    // Only the first continuation byte gets the narrowed range; later ones take any of 0x80 to
    // 0xBF.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

bool is_unicode_space(int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Step step = decode_one(bytes, i);
    if (step.code_point < 0) return false;
    i += step.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Step step = decode_one(bytes, i);
    if (step.code_point < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(i, step.length));
    i += step.length;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Step step = decode_one(text, begin);
    // An invalid step has code point -1, which is never a space, so invalid bytes stop trimming
    // and count as content.
    if (!is_unicode_space(step.code_point)) break;
    begin += step.length;
  }
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const Step step = decode_one(text, i);
    i += step.length;
    // end moves past each step that is not a space, so only the spaces after the last other step
    // are dropped.
    if (!is_unicode_space(step.code_point)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vm
