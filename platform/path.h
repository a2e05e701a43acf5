#pragma once

// Path text services under the rules of the host the program runs on.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::path {

/// Directory part of `path`: everything up to and including the last separator, cleaned,
/// with any volume name kept in front. A root is its own directory part; text without a
/// separator gives ".".
std::string Dir(std::string_view path);

/// `path` resolved against the current working directory and cleaned; empty text stands for
/// the working directory. Fails with the system's message alone when the working directory
/// can't be read.
Result<std::string> Abs(std::string_view path);

/// Splits a search-path list such as GOPATH by the host's list rules. Empty text gives no
/// entries; empty entries are kept for the caller to judge.
std::vector<std::string> SplitList(std::string_view list);

/// The form in which the host compares file names: the text itself where names are
/// case-sensitive, its lower-case form where they are not.
std::string FoldCase(std::string_view text);

/// The text with the host's separators written as "/"; unchanged where "/" is the only one.
std::string ToSlash(std::string_view text);

}  // namespace platform::path
