#include "platform/path_rules.h"

namespace platform::path {

const PathRules& HostRules() { return kPosixRules; }

}  // namespace platform::path
