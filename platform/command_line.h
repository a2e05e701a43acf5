#pragma once

// Taking a Windows command line apart, written as plain text rules so that every host builds
// and tests them; the Windows host hands its process's command line to it.

#include <string>
#include <string_view>
#include <vector>

namespace platform::command_line {

/// The argument list of a Windows command line, split as CommandLineToArgvW splits it.
///
/// The program name, the first entry, ends at the first blank (space or tab); one that starts
/// with a quote runs to the next quote instead, blanks included, and the next argument starts
/// right after that quote. It knows no backslash escape. A blank at the start so gives an empty
/// program name.
///
/// Each later argument ends at a blank outside quotes; blanks between and after arguments are
/// dropped. A quote opens or closes a quoted part and is not kept. Backslashes count only
/// before a quote: 2n of them give n backslashes and the quote opens or closes, 2n + 1 give n
/// backslashes and the quote itself. Inside a quoted part, two quotes give one quote and close
/// it (the C runtime's own argv keeps the part open there, as Microsoft documents for it). A
/// quoted part left open runs to the end.
///
/// A line of blanks only, or an empty one, gives no entries, where CommandLineToArgvW would
/// make up the program's own path.
std::vector<std::wstring> SplitWindows(std::wstring_view line);

}  // namespace platform::command_line
