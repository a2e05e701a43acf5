#include "tests/support/failure_table.h"

#include "tests/support/temp_tree.h"

namespace e2e {

void MakeWhatStandsInTheWay(const FailureCase& c, const fs::path& project) {
  for (const char* dir : c.dirs) fs::create_directories(project / dir);
  for (const char* file : c.files) WriteFile(project / file, kInTheWay);
  // Wine shows a file without write permission as read-only.
  for (const char* file : c.readOnly) fs::permissions(project / file, fs::perms::owner_read);
}

}  // namespace e2e
