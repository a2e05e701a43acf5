/*
 * Forwards each call to the running host's row from HostRules(); Abs also hands over fs::Getwd,
 * which the template calls only for a path that isn't absolute.
 */
#include "platform/path.h"

#include "platform/fs.h"

namespace platform::path {

std::string Dir(std::string_view path) { return HostRules().dir(path); }

Result<std::string> Abs(std::string_view path) { return Abs(HostRules(), path, fs::Getwd); }

std::vector<std::string> SplitList(std::string_view list) { return HostRules().splitList(list); }

std::string FoldCase(std::string_view text) { return HostRules().foldCase(text); }

std::string ToSlash(std::string_view text) { return HostRules().toSlash(text); }

}  // namespace platform::path
