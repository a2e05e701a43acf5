/*
 * Pins the exact text of FormatLine for fixed times, so neither the clock nor the time zone
 * affects the result.
 */
#include <gtest/gtest.h>

#include "platform/log.h"

namespace platform::log {
namespace {

// Undoes the offsets of std::tm, so 2026 and January are stored as 126 and 0; fields not set here
// stay zero.
std::tm Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLine, StampsAndEndsWithOneLineFeed) {
  const std::tm t = Local(2026, 1, 5, 7, 3, 9);
  struct Case {
    const char* name;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"line feed added", "需要一个参数", "2026/01/05 07:03:09 需要一个参数\n"},
      {"line feed kept single", "done\n", "2026/01/05 07:03:09 done\n"},
      {"empty message", "", "2026/01/05 07:03:09 \n"},
      {"inner line feed untouched", "a\nb", "2026/01/05 07:03:09 a\nb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(t, c.message), c.want) << c.name;
}

TEST(LogLine, TwoDigitFieldsAtTheirLimits) {
  EXPECT_EQ(FormatLine(Local(9999, 12, 31, 23, 59, 59), "x"), "9999/12/31 23:59:59 x\n");
  // Year and month are both stored as 0 here, so the offsets and the zero padding must both show.
  EXPECT_EQ(FormatLine(Local(1900, 1, 1, 0, 0, 0), "x"), "1900/01/01 00:00:00 x\n");
}

}  // namespace
}  // namespace platform::log
