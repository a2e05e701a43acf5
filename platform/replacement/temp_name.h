#pragma once

// The temporary names beside a key file, written and read in one place. Every file made beside
// a key file is named ".<name>.<pid>-<serial>-<check>.tmp" in hexadecimal, where <name> is the
// key file's own name, cut on a character boundary where the whole would be too long, and
// <check> a hash of the whole name in the form in which the file system compares names
// (ReplacementOps::NameForm), so that cut names of two key files are told apart, and every
// spelling of one key file's name gives one check: hidden, never a key file's name, and told
// from anything a user keeps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/replacement/ops.h"

namespace platform::fs::temporary {

struct Parsed {
  std::string stem;  // the key file's name, perhaps cut
  std::uint32_t pid = 0;
  std::uint32_t serial = 0;
  std::uint32_t check = 0;
};

/// The name (not the path) for the `serial`th file of process `pid` beside the key file
/// named `base`, whose name the file system compares in the form `form`, within both counts of
/// `limit`.
std::string Name(std::string_view base, std::string_view form, std::uint32_t pid,
                 std::uint32_t serial, const NameLimit& limit);
/// Name's form ending in ".old" in place of ".tmp": an old key file kept for the user, which
/// Parse does not take for a leftover.
std::string Saved(std::string_view base, std::string_view form, std::uint32_t pid,
                  std::uint32_t serial, const NameLimit& limit);
/// The length of the name `name` in the units of `limit.max`: bytes, or UTF-16 units.
std::size_t Length(std::string_view name, const NameLimit& limit);
/// What Name wrote into `name`, or nothing.
std::optional<Parsed> Parse(std::string_view name);
/// Whether the temporary name `parsed`, whose stem has the form `stemForm`, lies beside the key
/// file whose name has the form `form`: the check is that of `form`, and the stem is all of it
/// or, cut, its front.
bool IsOf(const Parsed& parsed, std::string_view stemForm, std::string_view form);

}  // namespace platform::fs::temporary
