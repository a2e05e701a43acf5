/*
 * Turns a broken-down time and a message into one stamped line.
 */
#include <cstdio>

#include "platform/log.h"

namespace platform::log {

std::string FormatLine(const std::tm& local, std::string_view message) {
  char stamp[32];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  line += message;
  // The empty test must come first: back() needs a character, and a failed snprintf with an empty
  // message leaves none.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace platform::log
