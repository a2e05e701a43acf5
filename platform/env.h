#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::env {

/// Takes the argument list as the host delivers it to the process. Call once, first thing in
/// main; `argc` may be 0. Hosts whose native command line is not argv parse their own.
void InitArgs(int argc, char** argv);

/// The argument list; the first entry, when there is one, is the program path as invoked.
const std::vector<std::string>& Args();

/// The value of an environment variable; absent and empty read alike, as "".
std::string Get(std::string_view name);

}  // namespace platform::env
