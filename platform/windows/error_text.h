#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::windows {

/// The system's message for `code` in the user's language, without its trailing line break.
std::string SystemText(DWORD code);

/// "<op> <path>: <system text>", as platform::PathErrorText words it.
std::string PathErrorText(std::string_view op, std::string_view path, DWORD code);

}  // namespace platform::windows
