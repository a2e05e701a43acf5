#pragma once

// The table of runs that fail before a pair is written, which each host's end-to-end suite
// fills with its own rows: what stands in the project's way, and the one line logged.

#include <filesystem>
#include <ostream>
#include <vector>

namespace e2e {

/// One failing run. Paths are relative to the project; texts take the host's placeholders.
struct FailureCase {
  const char* name = "";
  std::vector<const char*> dirs = {};      // made before the run
  std::vector<const char*> files = {};     // made before the run, each holding kInTheWay
  std::vector<const char*> readOnly = {};  // of those files, the ones without write permission
  const char* keyName = "api";
  const char* exact = "";      // the whole message, where no system text is part of it
  const char* prefix = "";     // or the message up to the system's own text
  bool treeUnchanged = false;  // the tool must stop before creating anything
};

inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

/// What every file that a failing case puts in the way holds, and must hold after the run.
inline constexpr char kInTheWay[] = "in the way\n";

/// Makes the case's directories and files below `project`.
void MakeWhatStandsInTheWay(const FailureCase& c, const std::filesystem::path& project);

}  // namespace e2e
