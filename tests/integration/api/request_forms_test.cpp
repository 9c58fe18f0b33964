// The pure pieces of the API client: query encoding, address building, the `auth` reader, the
// log frame cutter and the text decoder, each checked against a table of cases.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_auth.hpp"
#include "api/api_url.hpp"
#include "api/log_upload.hpp"
#include "http/text_decoding.hpp"
#include "json/args.hpp"

namespace vm {
namespace {

// Letters, digits and `*-._` pass; a space becomes `+`; every other byte, `~`, NUL and bytes from
// 0x80 included, becomes `%` plus two upper-case hex digits, e.g. `a&b=c+d` gives `%26`, `%3D`,
// `%2B`.
TEST(FormUrlencode, KeepsOnlyTheUnreservedSetAndWritesUpperCaseEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abcXYZ019*-._", "abcXYZ019*-._"},
      {"a b", "a+b"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"~!'()/?#%", "%7E%21%27%28%29%2F%3F%23%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\n\xFF", 3), "%00%0A%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

// Base and path are joined as text, with no resolution of `..` or slashes; each pair is
// form-encoded and appended in the order given.
TEST(ApiUrl, ConcatenatesWithoutResolvingAndAppendsPairsInOrder) {
  auto url = api_url("http://127.0.0.1:8080/fernhub/api/1.0/", "login.php", {{"u", "a b"}, {"p", "x&y"}});
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "http://127.0.0.1:8080/fernhub/api/1.0/login.php?u=a+b&p=x%26y");

  // No slash is added between base and path.
  url = api_url("http://127.0.0.1:8080/api", "libs.php", {});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:8080/apilibs.php");

  // Pairs go after a query the text already has, and before a fragment.
  url = api_url("http://127.0.0.1/x?", "a=1#frag", {{"b", "2"}});
  ASSERT_TRUE(url);
  // The path brings its own query and fragment: `b=2` joins with `&` after `a=1` and lands before
  // `#frag`.
  EXPECT_EQ(*url, "http://127.0.0.1/x?a=1&b=2#frag");
}

// Refused: an empty base, a relative one, an unclosed IPv6 bracket and a space in the host. The
// error must never echo pair values, so a password cannot reach a log.
TEST(ApiUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* base : {"", "fernhub/api/", "http://[::1/", "http://exa mple.com/"}) {
    const auto url = api_url(base, "login.php", {{"p", "secret-password"}});
    ASSERT_FALSE(url) << base;
    EXPECT_TRUE(url.error().starts_with("fernhub api error: ")) << url.error();
    EXPECT_EQ(url.error().find("secret-password"), std::string::npos);
  }
}

TEST(AddAuthPairs, AppendsSecretThenUserAfterExistingPairs) {
  const ApiAuth auth{"s3 cr&t", -42};
  // `vl` comes before `user`, joined by `&` when a query exists and by `?` otherwise; the secret
  // is form-encoded and the negative id keeps its minus sign.
  EXPECT_EQ(add_auth_pairs("http://h/libs.php?u=-42", auth), "http://h/libs.php?u=-42&vl=s3+cr%26t&user=-42");
  EXPECT_EQ(add_auth_pairs("http://h/logfile.php", auth), "http://h/logfile.php?vl=s3+cr%26t&user=-42");
}

// The rules: unknown keys are ignored, even when repeated, but a repeated known key is refused;
// `userId` must be an integer within i64, so the minimum is accepted and one past the maximum is
// an invalid value, not a type error; anything but an object is refused.
TEST(ReadApiAuth, AcceptsTheTwoKeysAndRefusesLikeTheJsonReader) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"secret":"abc","userId":7})", nullptr},
      {R"({"secret":"abc","userId":-9223372036854775808,"extra":[1]})", nullptr},
      {R"({"userId":7})", "missing field `secret`"},
      {R"({"secret":"abc"})", "missing field `userId`"},
      {R"({"secret":"abc","userId":"7"})", "invalid type: string \"7\", expected i64"},
      {R"({"secret":"abc","userId":7.5})", "invalid type: floating point `7.5`, expected i64"},
      {R"({"secret":"abc","userId":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"secret":5,"userId":7})", "invalid type: integer `5`, expected a string"},
      {R"({"secret":"a","secret":"b","userId":7})", "duplicate field `secret`"},
      {R"({"secret":"a","other":1,"other":2,"userId":7})", nullptr},
      {R"("abc")", "invalid type: string \"abc\", expected struct ApiAuth"},
      {R"(["abc",7])", "invalid type: sequence, expected struct ApiAuth"},
      {R"(null)", "invalid type: null, expected struct ApiAuth"},
  };
  for (const auto& c : cases) {
    // Every case is valid JSON, so any refusal comes from `read_api_auth`, not the parser.
    auto parsed = parse_arguments(c.json);
    ASSERT_TRUE(parsed) << c.json;
    const auto auth = read_api_auth(*parsed);
    if (c.error) {
      ASSERT_FALSE(auth) << c.json;
      EXPECT_EQ(auth.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(auth) << c.json << ": " << auth.error();
    }
  }
  const auto auth = read_api_auth(*parse_arguments(R"({"secret":"abc","userId":-5})"));
  EXPECT_EQ(auth->secret, "abc");
  EXPECT_EQ(auth->user_id, -5);
}

std::string line(size_t bytes, bool feed = true) {
  // `bytes` counts the feed when there is one; with `feed` false the line is all `x`.
  return std::string(bytes - (feed ? 1 : 0), 'x') + (feed ? "\n" : "");
}

// A frame takes whole lines while its size stays at or under 7000; 3500+3500 is 7000 and fits,
// 3500+3501 is 7001 and splits. An unfed last line counts like any other (6999+2 splits, 6998+2
// fits), `\r` counts as a byte, a line over 7000 stands alone, and an empty log is one empty
// frame.
TEST(CutLogFrames, CutsBeforeTheLineThatWouldPassSevenThousandBytes) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<size_t> frame_sizes;
  } cases[] = {
      {"three lines of 3000", line(3000) + line(3000) + line(3000), {6000, 3000}},
      {"two of 3500 fill one frame", line(3500) + line(3500), {7000}},
      {"3500 and 3501 do not", line(3500) + line(3501), {3500, 3501}},
      {"one long line without a feed", line(10000, false), {10000}},
      {"a long line stands alone", line(100) + line(8000) + line(100), {100, 8000, 100}},
      {"empty log", "", {0}},
      {"last line without a feed", line(6999) + "ab", {6999, 2}},
      {"exactly the limit without a feed", line(6998) + "ab", {7000}},
      {"carriage returns count",
       std::string(3499, 'x') + "\r\n" + std::string(3499, 'y') + "\n",
       {3501, 3500}},
      {"only feeds", std::string(7001, '\n'), {7000, 1}},
  };
  for (const auto& c : cases) {
    const auto frames = cut_log_frames(c.log);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto f : frames) {
      sizes.push_back(f.size());
      joined += f;
    }
    EXPECT_EQ(sizes, c.frame_sizes) << c.name;
    // Frames rejoin to the exact log, so the cutter neither drops nor adds bytes, and every frame
    // but the last ends on a feed.
    EXPECT_EQ(joined, c.log) << c.name;
    for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_TRUE(frames[i].ends_with('\n')) << c.name;
  }
}

// An input and the answer expected for it; nullptr stands for no answer.
using Lookup = std::pair<const char*, const char*>;

// `find` returns something testable and dereferenceable; a null expected answer asserts that
// nothing was found.
template <typename Find>
void expect_lookups(Find find, std::span<const Lookup> cases) {
  for (const auto& [input, expected] : cases) {
    const auto found = find(input);
    if (expected) {
      ASSERT_TRUE(found) << input;
      EXPECT_EQ(*found, expected) << input;
    } else {
      EXPECT_FALSE(found) << input;
    }
  }
}

// Labels are trimmed and matched without regard to case; latin1 and ascii map to windows-1252,
// bare utf-16 to little-endian, gb2312 to GBK, iso-2022-kr to the replacement decoder, while
// utf-32 and the empty label find nothing.
TEST(EncodingLabels, FollowTheStandardsTable) {
  const Lookup cases[] = {
      {"utf-8", "UTF-8"},
      {"  UTF8\t", "UTF-8"},
      {"ISO-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"ascii", "windows-1252"},
      {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"shift_jis", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"iso-2022-kr", "replacement"},
      {"koi8-r", "KOI8-R"},
      {"x-unknown-charset", nullptr},
      {"utf-32", nullptr},
      {"", nullptr},
  };
  expect_lookups(encoding_for_label, cases);
}

// The parameter name ignores case; values may be quoted, with backslash escapes, and an empty
// quoted value counts; the first charset wins. Spaces around `=`, an unclosed quote, a missing
// subtype, a bare name, trailing words and non-ASCII bytes each give no charset.
TEST(ContentTypeCharset, ReadsTheParameterOfAWellFormedMediaType) {
  const Lookup cases[] = {
      {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/html;charset=\"utf-16le\"", "utf-16le"},
      {"application/json; q=1; CHARSET=koi8-r", "koi8-r"},
      {"text/html ;\tcharset=latin1 ", "latin1"},
      {"text/html;; ;charset=latin1;", "latin1"},
      {"text/html; charset=\"a\\\"b;c\"", "a\"b;c"},
      {"text/html; charset=\"\"", ""},
      {"text/html; charset=utf-8; charset=latin1", "utf-8"},
      {"text/html; charset = latin1", nullptr},
      {"text/html; charset=\"latin1", nullptr},
      {"text/html", nullptr},
      {"text; charset=latin1", nullptr},
      {"text/html; charset", nullptr},
      {"text/html; charset=latin1 x", nullptr},
      {"text/html; charset=\xC3\xA9", nullptr},
  };
  expect_lookups(charset_of_content_type, cases);
}

// No header, no charset or an unknown label all mean UTF-8; a byte-order mark overrides the label
// and is removed; malformed input becomes replacement characters, one per bad sequence, as in the
// truncated UTF-8 and lone-surrogate cases.
TEST(DecodeBody, DecodesByHeaderAndByteOrderMarkAndNeverFails) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string_view> content_type;
    std::string text;
  } cases[] = {
      {"no header is UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"no charset is UTF-8", "caf\xC3\xA9", "text/html", "caf\xC3\xA9"},
      {"latin1 label is windows-1252", "caf\xE9 \x80\x81", "text/html; charset=ISO-8859-1",
       "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81"},
      {"windows-1252", "\x93q\x94", "text/plain; charset=windows-1252", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"unknown label is UTF-8", "caf\xC3\xA9", "text/html; charset=x-klingon", "caf\xC3\xA9"},
      {"malformed UTF-8", "a\xC3(\xFF\xE2\x82", "text/html; charset=utf-8",
       "a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-16LE mark beats the label", std::string("\xFF\xFEh\0i\0", 6), "text/html; charset=windows-1252",
       "hi"},
      {"UTF-16BE mark", std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8), std::nullopt, "h\xF0\x9F\x98\x80"},
      {"UTF-8 mark is removed", "\xEF\xBB\xBFok", "text/html; charset=koi8-r", "ok"},
      {"lone surrogate and odd byte",
       std::string("\x00\xD8"
                   "a\0"
                   "b",
                   5),
       "text/plain; charset=utf-16le",
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"},
      {"koi8-r through iconv", "\xC1\xC2", "text/plain; charset=koi8-r", "\xD0\xB0\xD0\xB1"},
      {"shift_jis with a broken pair", "\x82\xA0\x82", "text/plain; charset=sjis",
       "\xE3\x81\x82\xEF\xBF\xBD"},
      {"windows-1250 keeps the C1 gap", "\x81\x8A", "text/plain; charset=cp1250", "\xC2\x81\xC5\xA0"},
      {"replacement encoding", "anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
      // Where glibc's tables and the standard's indexes part ways, the standard wins.
      {"koi8-u short u", "\xAE\xBE", "text/plain; charset=koi8-u", "\xD1\x9E\xD0\x8E"},
      {"macintosh increment and apple", "\xC6\xF0", "text/plain; charset=mac", "\xE2\x88\x86\xEF\xA3\xBF"},
      {"x-mac-cyrillic euro", "\xFF", "text/plain; charset=x-mac-ukrainian", "\xE2\x82\xAC"},
      {"windows-1258 keeps the accent apart", "A\xCC", "text/plain; charset=windows-1258", "A\xCC\x80"},
      {"gbk lone 0x80 is the euro", "a\x80", "text/plain; charset=gbk", "a\xE2\x82\xAC"},
      {"euc-kr keeps the ASCII after an unmapped pair", "\xA2\xE8 x", "text/plain; charset=euc-kr",
       "\xEF\xBF\xBD x"},
      {"shift_jis lead takes a non-ASCII trail into its error",
       "\x81\xAD"
       "A",
       "text/plain; charset=sjis",
       "\xEF\xBF\xBD"
       "A"},
      {"euc-jp C1 byte and wave dash", "\x85\xA1\xC1", "text/plain; charset=euc-jp",
       "\xEF\xBF\xBD\xEF\xBD\x9E"},
      {"iso-2022-jp katakana", "\x1B(I1\x1B(Bz", "text/plain; charset=iso-2022-jp", "\xEF\xBD\xB1z"},
  };
  // `decode_body` returns text directly, with no error path to check.
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text) << c.name;
}

// The view is cut to three bytes, ending inside a two-byte pair, so the last byte must become a
// replacement and must not pair with the buffer's following byte.
TEST(DecodeBody, ReadsNothingPastTheBodyAfterAnUnmappedPairAtItsEnd) {
  // The body is a view into a larger buffer whose next bytes could start another pair.
  const std::string buffer = "a\xA2\xE8\xA2\xA2";
  EXPECT_EQ(decode_body(std::string_view(buffer).substr(0, 3), "text/plain; charset=euc-kr"),
            "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vm
