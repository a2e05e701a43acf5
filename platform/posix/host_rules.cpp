/*
 * Makes path code on this host follow the POSIX rules.
 */
#include "platform/path/rules.h"

namespace platform::path {

const PathRules& HostRules() { return kPosixRules; }

}  // namespace platform::path
