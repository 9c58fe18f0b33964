// The encoding label table is data; windows-1252, UTF-8, UTF-16 and x-user-defined are decoded
// here, the other legacy encodings through iconv with U+FFFD for what it cannot convert.

#include "http/text_decoding.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace vm {
namespace {

struct LabelGroup {
  std::string_view encoding;
  std::initializer_list<std::string_view> labels;
};

// The WHATWG Encoding Standard's label table, one row per encoding.
const LabelGroup label_table[] = {
    {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
      "l2", "latin2"}},
    {"ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
      "l3", "latin3"}},
    {"ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
      "l4", "latin4"}},
    {"ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
      "iso_8859-6:1987"}},
    {"ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
      "x-gbk"}},
    {"gb18030", {"gb18030"}},
    {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
      "ksc5601", "ksc_5601", "windows-949"}},
    {"replacement",
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", {"x-user-defined"}},
};

// iconv's names for the encodings decoded through it; where the WHATWG decoder accepts a superset
// (GBK, Big5, Shift_JIS, EUC-KR, the Microsoft mappings of EUC-JP, the katakana of ISO-2022-JP),
// iconv gets the superset's name.
struct IconvName {
  // `encoding` is the name `decode_text` matches. `iconv` is what `iconv_open` receives.
  // `single_byte` chooses between a per-byte table (`decode_single_byte`) and run-by-run stream
  // decoding (`decode_with_iconv`).
  std::string_view encoding;
  const char* iconv;
  bool single_byte;
};
// Each encoding in `label_table` is either decoded directly in `decode_text` (UTF-8, the two
// UTF-16s, windows-1252, x-user-defined, replacement) or has a row here. Several rows may share
// one iconv name, such as GBK and gb18030.
constexpr IconvName iconv_names[] = {
    {"IBM866", "IBM866", true},
    {"ISO-8859-2", "ISO-8859-2", true},
    {"ISO-8859-3", "ISO-8859-3", true},
    {"ISO-8859-4", "ISO-8859-4", true},
    {"ISO-8859-5", "ISO-8859-5", true},
    {"ISO-8859-6", "ISO-8859-6", true},
    {"ISO-8859-7", "ISO-8859-7", true},
    {"ISO-8859-8", "ISO-8859-8", true},
    {"ISO-8859-8-I", "ISO-8859-8", true},
    {"ISO-8859-10", "ISO-8859-10", true},
    {"ISO-8859-13", "ISO-8859-13", true},
    {"ISO-8859-14", "ISO-8859-14", true},
    {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-16", "ISO-8859-16", true},
    {"KOI8-R", "KOI8-R", true},
    {"KOI8-U", "KOI8-U", true},
    {"macintosh", "MACINTOSH", true},
    {"windows-874", "CP874", true},
    {"windows-1250", "CP1250", true},
    {"windows-1251", "CP1251", true},
    {"windows-1253", "CP1253", true},
    {"windows-1254", "CP1254", true},
    {"windows-1255", "CP1255", true},
    {"windows-1256", "CP1256", true},
    {"windows-1257", "CP1257", true},
    {"windows-1258", "CP1258", true},
    {"x-mac-cyrillic", "MAC-CYRILLIC", true},
    {"GBK", "GB18030", false},
    {"gb18030", "GB18030", false},
    {"Big5", "BIG5-HKSCS", false},
    {"EUC-JP", "EUC-JP-MS", false},
    {"ISO-2022-JP", "ISO-2022-JP-2", false},
    {"Shift_JIS", "CP932", false},
    {"EUC-KR", "CP949", false},
};

// The bytes where the standard's single-byte index differs from glibc's table.
struct IndexEntry {
  // `byte` lies in the upper half, 0x80 to 0xFF, and lands at `table[byte - 0x80]` in
  // `single_byte_table`.
  std::string_view encoding;
  uint8_t byte;
  uint32_t code_point;
};
// These are applied after iconv's answers and after the C1 fill for windows code pages, so they
// win over both.
constexpr IndexEntry index_differences[] = {
    {"KOI8-U", 0xAE, 0x045E},    {"KOI8-U", 0xBE, 0x040E},       {"macintosh", 0xC6, 0x2206},
    {"macintosh", 0xF0, 0xF8FF}, {"windows-1255", 0xCA, 0x05BA}, {"x-mac-cyrillic", 0xFF, 0x20AC},
};

// Appended once for each unit, pair or run that cannot be decoded.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Encodes `cp` as UTF-8, choosing the length by range. For example, 0xE9 is below 0x800, so it
// becomes 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. Every caller here passes at most
// 0x10FFFF.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs no iconv. Each input byte yields one to three output bytes, so the reserve is only a
// starting size.
std::string decode_windows_1252(std::string_view bytes) {
  // 0x80 to 0x9F; the rest of the bytes are their own code points.
  static constexpr std::array<uint16_t, 32> high = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    // Byte 0x85 takes `high[5]`; byte 0xE9 stays U+00E9, and an ASCII byte stays itself.
    append_code_point(out, b >= 0x80 && b <= 0x9F ? high[b - 0x80] : b);
  }
  return out;
}

// ASCII passes unchanged; 0x80 to 0xFF map in order onto 0xF780 to 0xF7FF. For example, 0x80 gives
// 0xF780 and 0xFF gives 0xF7FF.
std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    append_code_point(out, b < 0x80 ? b : 0xF780 + b - 0x80);
  }
  return out;
}

// Reads two-byte units in the given byte order and joins a lead surrogate with the trail that
// follows. A lone lead, a lone trail or a dangling odd byte each turns into the replacement
// character.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<uint16_t> lead;
  size_t i = 0;
  // Stops once fewer than two bytes remain, so afterwards `i < bytes.size()` holds exactly when an
  // odd byte is left over.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    const auto b1 = static_cast<uint8_t>(bytes[i + 1]);
    const uint16_t unit =
        big_endian ? static_cast<uint16_t>((b0 << 8) | b1) : static_cast<uint16_t>((b1 << 8) | b0);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: lead 0xD83D with trail 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_code_point(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The lead had no trail. Only the lead is replaced; there is no `continue`, so the current
      // unit is still examined below as a fresh unit.
      out += replacement_character;
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += replacement_character;
    } else {
      append_code_point(out, unit);
    }
  }
  // A pending lead and an odd final byte together still yield only one replacement.
  if (lead || i < bytes.size()) out += replacement_character;
  return out;
}

// Deleter for the `unique_ptr<void>` wrappers, so each descriptor opened here is closed on every
// return path.
struct IconvClose {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

bool is_windows_code_page(std::string_view encoding) { return encoding.starts_with("windows-"); }

// The upper half of a single-byte encoding, one byte at a time: glibc's Hebrew and Vietnamese
// code pages would otherwise merge a letter and a following accent, which the standard never does.
std::array<uint32_t, 128> single_byte_table(std::string_view encoding, const char* name) {
  // Index i stands for byte 0x80 + i. Entries stay 0xFFFD unless iconv turns that byte into
  // exactly one code point.
  std::array<uint32_t, 128> table;
  table.fill(0xFFFD);
  // If iconv lacks the encoding, only the C1 fill and the index differences below change the
  // table.
  const iconv_t raw = iconv_open("UTF-32LE", name);
  if (raw != reinterpret_cast<iconv_t>(-1)) {
    const std::unique_ptr<void, IconvClose> cd(raw);
    for (size_t i = 0; i < table.size(); ++i) {
      char byte = static_cast<char>(0x80 + i);
      char* in = &byte;
      size_t in_left = 1;
      std::array<char, 16> buffer;
      char* out = buffer.data();
      size_t out_left = buffer.size();
      // Resets the conversion state so that no byte's result depends on the byte converted before
      // it.
      iconv(raw, nullptr, nullptr, nullptr, nullptr);
      // The second call flushes pending output. The length test rejects a byte that yields nothing
      // or more than one code point, leaving it 0xFFFD.
      const bool converted = iconv(raw, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1) &&
                             iconv(raw, nullptr, nullptr, &out, &out_left) != static_cast<size_t>(-1);
      if (converted && buffer.size() - out_left == 4) {
        const auto* u = reinterpret_cast<const unsigned char*>(buffer.data());
        // Assembled little-endian, matching the "UTF-32LE" target of `iconv_open`.
        table[i] = u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
      }
    }
  }
  // The Microsoft code pages keep C1 controls in their gaps.
  if (is_windows_code_page(encoding))
    for (size_t i = 0; i < 0x20; ++i)
      if (table[i] == 0xFFFD) table[i] = static_cast<uint32_t>(0x80 + i);
  // Applied last so the standard's values replace both iconv's answer and the C1 fill.
  for (const auto& d : index_differences)
    if (d.encoding == encoding) table[d.byte - 0x80] = d.code_point;
  return table;
}

// Rebuilds the 128-entry table, and so reopens iconv, on every call. ASCII bytes bypass the table.
std::string decode_single_byte(std::string_view bytes, std::string_view encoding, const char* name) {
  const auto table = single_byte_table(encoding, name);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    append_code_point(out, b < 0x80 ? b : table[b - 0x80]);
  }
  return out;
}

// Whether `b` opens a two-byte sequence in the standard's decoder of `encoding`.
bool is_lead_byte(std::string_view encoding, uint8_t b) {
  // Any encoding not named here has no lead bytes, so an error in it never swallows a second byte.
  if (encoding == "Shift_JIS") return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
  if (encoding == "EUC-JP") return b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE);
  if (encoding == "EUC-KR" || encoding == "Big5") return b >= 0x81 && b <= 0xFE;
  return false;
}

// Bytes that are part of no valid sequence in the standard's decoder but that glibc passes on as
// C1 controls.
bool is_foreign_byte(std::string_view encoding, uint8_t b) {
  // These bytes split the body into runs in `decode_with_iconv`. Encodings not named here have
  // none.
  if (encoding == "EUC-JP") return (b >= 0x80 && b <= 0x8D) || (b >= 0x90 && b <= 0xA0) || b == 0xFF;
  if (encoding == "Big5") return b == 0x80 || b == 0xFF;
  return false;
}

// Decodes a run without foreign bytes; `cut_off` tells whether it ended inside a sequence.
void decode_run(iconv_t cd, std::string_view bytes, std::string_view encoding, std::string& out,
                bool& cut_off) {
  // Each run starts from the initial shift state, so ISO-2022-JP escapes from an earlier run do
  // not carry over.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  cut_off = false;
  // Output goes through this buffer. On E2BIG the loop appends what was written and calls again
  // with the buffer emptied.
  std::array<char, 4096> buffer;
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (true) {
    char* out_ptr = buffer.data();
    size_t out_left = buffer.size();
    // With no input left, the call only flushes; this happens for an empty run or after an error
    // at the run's very end.
    const size_t done = in_left ? iconv(cd, &in, &in_left, &out_ptr, &out_left)
                                : iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    // Saved at once, because the append below may change `errno`.
    const int error = errno;
    out.append(buffer.data(), buffer.size() - out_left);
    if (done != static_cast<size_t>(-1)) {
      if (in_left == 0) {
        // Flush a stateful decoder's pending output once.
        char* flush_ptr = buffer.data();
        size_t flush_left = buffer.size();
        iconv(cd, nullptr, nullptr, &flush_ptr, &flush_left);
        out.append(buffer.data(), buffer.size() - flush_left);
        return;
      }
      continue;
    }
    if (error == E2BIG) continue;
    // Reports `cut_off` so the caller adds no second replacement for the foreign byte that ended
    // the run.
    if (error == EINVAL) {  // a sequence cut off by the end of the run
      out += replacement_character;
      cut_off = true;
      return;
    }
    if (in_left == 0 || (static_cast<uint8_t>(*in) < 0x80 && encoding != "ISO-2022-JP")) {
      // An ASCII byte always starts a sequence of its own here, and the end of the run starts
      // none: glibc has silently eaten an unmapped pair before it (its Korean code page does), so
      // only that pair is replaced.
      out += replacement_character;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    // The byte at which glibc stopped with an invalid sequence.
    const auto b = static_cast<uint8_t>(*in);
    // The standard's decoders read a lone 0x80 as their own code point (Shift_JIS) or the euro
    // sign (gb18030), which glibc does not.
    if (b == 0x80 && encoding == "Shift_JIS") {
      append_code_point(out, 0x80);
    } else if (b == 0x80 && (encoding == "GBK" || encoding == "gb18030")) {
      append_code_point(out, 0x20AC);
    } else {
      out += replacement_character;
      // A lead byte takes a following non-ASCII byte into its error, as the standard's decoders
      // do; an ASCII byte after it is read again on its own.
      if (is_lead_byte(encoding, b) && in_left > 1 && static_cast<uint8_t>(in[1]) >= 0x80) {
        ++in;
        --in_left;
      }
    }
    // Steps past the offending byte itself, whichever branch handled it.
    ++in;
    --in_left;
  }
}

// If `iconv_open` fails, the raw bytes go through `to_valid_utf8` instead. Successful output also
// passes through it at the end.
std::string decode_with_iconv(std::string_view bytes, std::string_view encoding, const char* name) {
  const iconv_t raw = iconv_open("UTF-8", name);
  if (raw == reinterpret_cast<iconv_t>(-1)) return to_valid_utf8(bytes);
  const std::unique_ptr<void, IconvClose> cd(raw);

  // Foreign bytes split the body into runs; each is an error of its own, or the end of the error
  // of a sequence it cut off.
  std::string out;
  size_t start = 0;
  // Runs to `i == bytes.size()` so the last run is decoded too. EUC-JP "ab\xFFcd" gives runs "ab"
  // and "cd" with one replacement between. "ab\xA1\xFF" gives "ab" and a single replacement,
  // because the cut-off 0xA1 already reported it.
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && !is_foreign_byte(encoding, static_cast<uint8_t>(bytes[i]))) continue;
    bool cut_off = false;
    decode_run(raw, bytes.substr(start, i - start), encoding, out, cut_off);
    if (i < bytes.size() && !cut_off) out += replacement_character;
    // The next run starts after the foreign byte, which is never passed to iconv.
    start = i + 1;
  }
  return to_valid_utf8(out);
}

// The characters allowed in a media type name or a parameter name and unquoted value.
bool is_token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Trims ASCII whitespace, lowers ASCII letters and scans every label in order. Example: " Latin1 "
// becomes "latin1", which gives "windows-1252". The returned view points into the static table, so
// it outlives the call.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
  std::string lowered;
  for (const char c : label) lowered += ascii_lower(c);
  for (const auto& group : label_table)
    for (const auto l : group.labels)
      if (l == lowered) return group.encoding;
  return std::nullopt;
}

std::optional<std::string> charset_of_content_type(std::string_view value) {
  // Any control or non-ASCII byte rejects the whole value, and `decode_body` then falls back to
  // UTF-8.
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return std::nullopt;
  }
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  const auto token = [&] {
    const size_t start = i;
    while (i < value.size() && is_token_char(value[i])) ++i;
    return value.substr(start, i - start);
  };
  skip_space();
  // Needs a type token, a slash and a subtype token; "text" or "/html" yields nothing.
  if (token().empty() || i >= value.size() || value[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;

  std::optional<std::string> charset;
  while (true) {
    skip_space();
    if (i == value.size()) break;
    if (value[i] != ';') return std::nullopt;
    ++i;
    skip_space();
    // An empty parameter (";;") is allowed by the grammar and says nothing.
    if (i == value.size() || value[i] == ';') continue;
    const std::string_view name = token();
    if (name.empty() || i == value.size() || value[i] != '=') return std::nullopt;
    ++i;
    std::string parameter;
    // Quoted value: a backslash keeps the next character literally. An unclosed quote rejects the
    // whole header.
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        const char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < value.size()) {
          parameter += value[i++];
        } else {
          parameter += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      parameter = std::string(token());
      if (parameter.empty()) return std::nullopt;
    }
    std::string lowered_name;
    for (const char c : name) lowered_name += ascii_lower(c);
    // The first charset wins; later ones are still parsed, so a malformed one after it rejects the
    // value. `text/html; CHARSET="utf-8"; charset=latin1` gives "utf-8", its case left for
    // `encoding_for_label`.
    if (lowered_name == "charset" && !charset) charset = std::move(parameter);
  }
  return charset;
}

// `encoding` must be one of the table's encoding names, as `encoding_for_label` returns them. A
// name outside the table falls through to `to_valid_utf8`.
std::string decode_text(std::string_view bytes, std::string_view encoding) {
  // The byte-order mark wins over the label.
  if (bytes.starts_with("\xEF\xBB\xBF")) return to_valid_utf8(bytes.substr(3));
  // The mark's bytes are removed before decoding, so they never reach the output.
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);

  if (encoding == "UTF-8") return to_valid_utf8(bytes);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "windows-1252") return decode_windows_1252(bytes);
  if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
  // A whole non-empty body of this encoding becomes a single replacement character.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(replacement_character);
  for (const auto& n : iconv_names) {
    if (n.encoding != encoding) continue;
    return n.single_byte ? decode_single_byte(bytes, encoding, n.iconv)
                         : decode_with_iconv(bytes, encoding, n.iconv);
  }
  return to_valid_utf8(bytes);
}

// With no header, no charset parameter or an unknown label, UTF-8 is used. A byte-order mark still
// overrides whatever is chosen here.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (const auto charset = charset_of_content_type(*content_type))
      encoding = encoding_for_label(*charset).value_or("UTF-8");
  }
  return decode_text(bytes, encoding);
}

}  // namespace vm
