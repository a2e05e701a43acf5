/*
 * Ties the Abs template to the running host's rules and working directory.
 */
#include "platform/path/abs.h"

#include "platform/fs.h"

namespace platform::path {

Result<std::string> Abs(std::string_view path) { return Abs(HostRules(), path, fs::Getwd); }

}  // namespace platform::path
