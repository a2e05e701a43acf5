#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::windows {

/// The argument list of a wide command line by the Windows rules (CommandLineToArgvW's, as
/// command_line::SplitWindows gives them), in UTF-8. A command line of blanks only, or none,
/// gives no entries, where CommandLineToArgvW would make up the executable's own path.
std::vector<std::string> SplitCommandLine(std::wstring_view commandLine);

}  // namespace platform::windows
