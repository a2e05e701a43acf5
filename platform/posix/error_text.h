#pragma once

#include <string>
#include <string_view>

namespace platform::posix {

/// The system's text for `errnum` with its first letter in lower case ("no such file or
/// directory"), the way error lines read elsewhere in the tool.
std::string ErrnoText(int errnum);

/// "<op> <path>: <system text>", as platform::PathErrorText words it.
std::string PathErrorText(std::string_view op, std::string_view path, int errnum);

}  // namespace platform::posix
