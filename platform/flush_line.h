#pragma once

// The line that says a directory could not be flushed, for every code that flushes one.

#include <string>
#include <string_view>

namespace platform {

/// Says that the names made or renamed in `dir` could not be put on disk, in the system's
/// words `why` (a directory the runner may write but not read, a file system that flushes
/// none): a power loss soon after may undo them.
inline std::string CannotFlushLine(std::string_view dir, std::string_view why) {
  return "pairforge: cannot flush " + std::string(dir) + " (" + std::string(why) +
         "); a power loss soon after may undo what was made or renamed there\n";
}

}  // namespace platform
