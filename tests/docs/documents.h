#pragma once

// The documents as the docs tests read them: files of the source tree, and the manual page as
// man shows it.

#include <filesystem>
#include <string>

namespace docs {

/// The source tree's root.
const std::filesystem::path& SourceRoot();

/// The whole contents of `path`; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

/// The manual page rendered by groff for a UTF-8 terminal, one line per paragraph, without
/// hyphenation or overstrikes (groff's warnings, should there be any, at its end).
std::string RenderedManPage();

}  // namespace docs
