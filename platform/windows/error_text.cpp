/*
 * Turns Windows error codes into UTF-8 messages without their trailing line break, for use alone
 * or within the shared path error text.
 */
#include "platform/windows/error_text.h"

#include "platform/error.h"
#include "platform/windows/text.h"

namespace platform::windows {

std::string SystemText(DWORD code) {
  wchar_t buf[512];
  // Without IGNORE_INSERTS, a message holding %1 would look for arguments, and none are passed.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buf, sizeof buf / sizeof buf[0], nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return Narrow(std::wstring_view(buf, n));
}

std::string PathErrorText(std::string_view op, std::string_view path, DWORD code) {
  // Unqualified, the name would find only this namespace's function.
  return platform::PathErrorText(op, path, SystemText(code));
}

}  // namespace platform::windows
