// The support log's line format, its time stamp against the standard calendar, and that lines
// written at once from several threads arrive whole and the file only grows.

#include "system/support_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vm {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

// The time field as the standard library's calendar computes it.
std::string calendar_stamp(system_clock::time_point t) {
  // Flooring to days and converting gives the calendar date; the rest of the day is floored to
  // whole seconds first, so 23:59:59.999 never rounds up into the next day.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(t - day)};
  // The year is padded to four digits and every other field to two, with a closing Z for UTC.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The text after the last separator is always pushed as well, so "a\n" split on '\n' gives {"a",
  // ""} and an empty string gives one empty part.
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

class SupportLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Each test writes to its own log in a fresh temp directory, so no test sees another's lines.
  const std::filesystem::path log = dir / "vm.log";
};

TEST_F(SupportLogTest, StampsTheInstantInMillisecondsAndWholeUtcSeconds) {
  // 2024-03-01T12:34:56.789Z is 1709296496789 ms after the epoch: the first field keeps the
  // milliseconds, the second drops the .789.
  const auto instant = sys_days{2024y / March / 1} + 12h + 34min + 56s + 789ms;
  ASSERT_TRUE(append_support_log(log, "login", "signed in", instant));
  EXPECT_EQ(read_file(log), "1709296496789\t2024-03-01T12:34:56Z\tlogin\tsigned in\n");
}

TEST_F(SupportLogTest, TimeFieldAgreesWithTheStandardCalendar) {
  // Instants at or just before day, leap-day and century boundaries, where a hand-made date
  // conversion is easiest to get off by one, up to the clock's largest value.
  const std::vector<system_clock::time_point> instants = {
      system_clock::time_point{},                                   // the epoch itself
      sys_days{1972y / February / 29} + 23h + 59min + 59s + 999ms,  // first leap day after 1970
      sys_days{2000y / February / 29} + 1ns,                        // a leap century
      sys_days{2100y / March / 1} - 1ms,                            // a century that is not leap
      sys_days{1999y / December / 31} + 23h + 59min + 59s + 999999999ns,
      system_clock::time_point::max(),  // the last instant the clock can hold
  };
  for (const auto& instant : instants) {
    // The file is removed first so each read holds exactly the one line just written.
    std::filesystem::remove(log);
    ASSERT_TRUE(append_support_log(log, "l", "m", instant));
    const auto fields = split(read_file(log), '\t');
    ASSERT_EQ(fields.size(), 4u);
    // The first field is the floored count of milliseconds since the epoch.
    EXPECT_EQ(fields[0], std::to_string(floor<milliseconds>(instant.time_since_epoch()).count()));
    EXPECT_EQ(fields[1], calendar_stamp(instant));
  }
}

TEST_F(SupportLogTest, WritesLevelAndMessageUnchanged) {
  const auto instant = sys_days{2024y / March / 1};
  // An empty level and a message holding a tab and a newline are written as they are, so the check
  // compares raw text rather than splitting fields.
  ASSERT_TRUE(append_support_log(log, "", "a\tb\nc", instant));
  ASSERT_TRUE(append_support_log(log, "DOWNLOAD ERROR", "x", instant));
  // 1709251200000 ms is exactly 2024-03-01T00:00:00Z, the instant both calls were given.
  EXPECT_EQ(read_file(log),
            "1709251200000\t2024-03-01T00:00:00Z\t\ta\tb\nc\n"
            "1709251200000\t2024-03-01T00:00:00Z\tDOWNLOAD ERROR\tx\n");
}

TEST_F(SupportLogTest, AppendsAfterWhatIsAlreadyThere) {
  testing::write_file(log, "older text without a line end");
  // These calls pass no instant, so only the level and message are checked, not the stamp.
  ASSERT_TRUE(append_support_log(log, "info", "one"));
  ASSERT_TRUE(append_support_log(log, "info", "two"));
  const std::string content = read_file(log);
  ASSERT_TRUE(content.starts_with("older text without a line end")) << content;
  // 29 is the length of the older text; no line feed is added after it, so the first new line
  // starts right there.
  const auto lines = split(content.substr(29), '\n');
  ASSERT_EQ(lines.size(), 3u);  // two lines and the empty rest after the last line feed
  EXPECT_TRUE(lines[0].ends_with("\tinfo\tone"));
  EXPECT_TRUE(lines[1].ends_with("\tinfo\ttwo"));
  EXPECT_EQ(lines[2], "");
}

TEST_F(SupportLogTest, ClockBefore1970WritesNothing) {
  // One millisecond before the epoch is refused before anything is opened, so the file is not even
  // created.
  const auto result = append_support_log(log, "info", "x", system_clock::time_point{} - 1ms);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("system clock is set before 1970: ")) << result.error();
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(SupportLogTest, ReportsOpenAndWriteFailures) {
  const auto missing = dir / "no-such-folder" / "vm.log";
  const auto not_opened = append_support_log(missing, "info", "x");
  ASSERT_FALSE(not_opened);
  EXPECT_EQ(not_opened.error(), fmt::format("cannot open {}: No such file or directory", missing.string()));

  // /dev/full opens but fails every write with no space left, which tells a write failure apart
  // from an open failure.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to make a write fail";
  const auto not_written = append_support_log("/dev/full", "info", "x");
  ASSERT_FALSE(not_written);
  EXPECT_EQ(not_written.error(), "cannot write /dev/full: No space left on device");
}

TEST_F(SupportLogTest, LinesFromSeveralThreadsArriveWhole) {
  // Eight threads append 200 lines each to the same file, 1600 lines in all.
  constexpr int threads = 8, per_thread = 200;
  const std::string padding(300, 'p');  // long lines make a torn write likelier to show
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // ASSERT_TRUE inside the lambda only returns from the lambda, ending that thread's loop early.
    writers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        ASSERT_TRUE(append_support_log(log, fmt::format("T{}", t), fmt::format("{}-{}", i, padding)));
    });
  }
  for (auto& writer : writers) writer.join();

  std::set<std::string> seen;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const auto fields = split(line, '\t');
    // A torn or interleaved write would show as a line with more or fewer than four fields, or a
    // message not ending with the full padding.
    ASSERT_EQ(fields.size(), 4u) << line;
    ASSERT_TRUE(fields[3].ends_with(padding)) << line;
    // Level and message together are unique per thread and index, so the set's size counts
    // distinct whole lines: 8 × 200 = 1600 when none was lost.
    seen.insert(fields[2] + "/" + fields[3]);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
}

}  // namespace
}  // namespace vm
