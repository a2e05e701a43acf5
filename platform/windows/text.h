#pragma once

// UTF-8, the tool's text, to and from UTF-16, the wide Win32 API's.

#include <string>
#include <string_view>

namespace platform::windows {

/// Invalid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view text);

/// Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

}  // namespace platform::windows
