// Writing one support-log line: the time stamp in both forms, and one append write per line so
// that lines written at the same time from several threads never interleave.

#include "system/support_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace vm {
namespace {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to the proleptic Gregorian date, by 400-year eras (H. Hinnant's
// civil_from_days), exact for every day count a system clock can hold.
CivilDate civil_from_days(int64_t days) {
  days += 719468;  // shift the epoch to 0000-03-01, so leap days fall at the end of a year
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<uint64_t>(days - era * 146097);
  const uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const uint64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  const int64_t year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string format_line(int64_t millis, std::string_view level, std::string_view message) {
  const int64_t seconds = millis / 1000;
  const CivilDate date = civil_from_days(seconds / 86400);
  const int64_t second_of_day = seconds % 86400;
  return fmt::format("{}\t{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z\t{}\t{}\n", millis, date.year, date.month,
                     date.day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60, level,
                     message);
}

}  // namespace

Result<void> append_support_log(const std::filesystem::path& log_path, std::string_view level,
                                std::string_view message) {
  return append_support_log(log_path, level, message, std::chrono::system_clock::now());
}

Result<void> append_support_log(const std::filesystem::path& log_path, std::string_view level,
                                std::string_view message, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    const auto behind = std::chrono::duration_cast<std::chrono::milliseconds>(-since_epoch);
    return fail("system clock is set before 1970: the clock reads {} ms before 1970-01-01T00:00:00Z",
                behind.count());
  }
  // Not negative here, so truncation is rounding down.
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const std::string line = format_line(millis, level, message);

  // The log holds the account's e-mail and what the page reports of its libraries: the owner's only.
  const UniqueFd file(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (file.get() < 0)
    return fail("cannot open {}: {}", path_text(log_path), std::system_category().message(errno));

  // The whole line goes in the first write; only a full disk or a signal cuts it short, and then
  // the rest follows rather than being lost.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(file.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write {}: {}", path_text(log_path), std::system_category().message(errno));
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace vm
