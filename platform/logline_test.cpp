#include <gtest/gtest.h>

#include "platform/log.h"

namespace platform::log {
namespace {

TEST(LogLine, StampsAndEndsWithOneLineFeed) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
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
  std::tm t{};
  t.tm_year = 9999 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(FormatLine(t, "x"), "9999/12/31 23:59:59 x\n");
  t.tm_year = 0;  // year 1900
  t.tm_hour = 0;
  EXPECT_EQ(FormatLine(t, "x"), "1900/12/31 00:59:59 x\n");
}

}  // namespace
}  // namespace platform::log
