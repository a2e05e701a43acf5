#pragma once

// The path-text rules of each operating system, as one row each, so that every property is
// written once and checked against every row. A new row is all another host's rules need.

#include <string>
#include <string_view>
#include <vector>

#include "platform/pathtext.h"

namespace fuzz {

struct PathRules {
  const char* name;
  std::string (*clean)(std::string_view);
  std::string (*dir)(std::string_view);
  bool (*isAbs)(std::string_view);
  std::string (*absFrom)(std::string_view cwd, std::string_view path);
  std::vector<std::string> (*splitList)(std::string_view);
  bool (*isSeparator)(char);
  // The length of the volume name in front of a path (a drive letter, a server and share).
  std::size_t (*volumeLength)(std::string_view);
  char listSeparator;
  char quote;  // toggles quoting in a list and is dropped from entries; '\0' for none
  // A working directory of this host's form made from any text, for absFrom.
  std::string (*someCwd)(std::string_view);
};

inline const PathRules kRules[] = {
    {.name = "posix",
     .clean = platform::pathtext::posix::Clean,
     .dir = platform::pathtext::posix::Dir,
     .isAbs = platform::pathtext::posix::IsAbs,
     .absFrom = platform::pathtext::posix::AbsFrom,
     .splitList = platform::pathtext::posix::SplitList,
     .isSeparator = [](char c) { return c == '/'; },
     .volumeLength = [](std::string_view) -> std::size_t { return 0; },
     .listSeparator = ':',
     .quote = '\0',
     .someCwd =
         [](std::string_view text) {
           return platform::pathtext::posix::Clean("/" + std::string(text));
         }},
    {.name = "windows",
     .clean = platform::pathtext::windows::Clean,
     .dir = platform::pathtext::windows::Dir,
     .isAbs = platform::pathtext::windows::IsAbs,
     .absFrom = platform::pathtext::windows::AbsFrom,
     .splitList = platform::pathtext::windows::SplitList,
     .isSeparator = [](char c) { return c == '\\' || c == '/'; },
     .volumeLength = [](std::string_view path) -> std::size_t {
       return platform::pathtext::windows::VolumeName(path).size();
     },
     .listSeparator = ';',
     .quote = '"',
     .someCwd =
         [](std::string_view text) {
           return platform::pathtext::windows::Clean("C:\\" + std::string(text));
         }},
};

}  // namespace fuzz
