/*
 * Formats each message with the current local time, using localtime_r so threads share no buffer.
 */
#include "platform/log.h"

#include <ctime>

#include "platform/console.h"

namespace platform::log {

void Print(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  console::WriteError(FormatLine(local, message));
}

}  // namespace platform::log
