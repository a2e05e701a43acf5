#include "platform/log.h"

#include <windows.h>

#include "platform/console.h"

namespace platform::log {

// The system's local time rather than the C runtime's, which reads a TZ variable by rules of
// its own.
void Print(std::string_view message) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  std::tm local{};
  local.tm_year = now.wYear - 1900;
  local.tm_mon = now.wMonth - 1;
  local.tm_mday = now.wDay;
  local.tm_hour = now.wHour;
  local.tm_min = now.wMinute;
  local.tm_sec = now.wSecond;
  console::WriteError(FormatLine(local, message));
}

}  // namespace platform::log
