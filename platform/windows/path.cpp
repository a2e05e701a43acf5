/*
 * Answers path questions by the Windows text rules in pathtext, asking the system only for the
 * working directory, when a path is relative, and for the lower case of non-ASCII characters.
 */
#include "platform/path.h"

#include <windows.h>

#include "platform/fs.h"
#include "platform/pathtext.h"

namespace platform::path {

namespace text = pathtext::windows;

namespace {

// The system's own simple lower-case mapping, the same for every locale.
char32_t SystemLower(char32_t c) {
  if (c < 0x80) return text::AsciiLower(c);
  wchar_t in[2];
  int length = 1;
  // Above 0xFFFF a character takes two UTF-16 units: 0x10400 becomes 0xD801, 0xDC00.
  if (c >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    length = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[2];
  // A failed call returns 0, which never equals the length, so c comes back unchanged.
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, length, out, 2, nullptr, nullptr,
                      0) != length) {
    return c;
  }
  // Half a surrogate pair is no character, so c stands instead.
  if (length == 1) return (out[0] >= 0xD800 && out[0] <= 0xDFFF) ? c : out[0];
  if (out[0] < 0xD800 || out[0] > 0xDBFF || out[1] < 0xDC00 || out[1] > 0xDFFF) return c;
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
}

}  // namespace

std::string Dir(std::string_view path) { return text::Dir(path); }

Result<std::string> Abs(std::string_view path) {
  // An absolute path is cleaned without Getwd, whose failure can't affect it.
  if (text::IsAbs(path)) return text::Clean(path);
  auto cwd = fs::Getwd();
  if (!cwd) return std::unexpected(cwd.error());
  return text::AbsFrom(*cwd, path);
}

std::vector<std::string> SplitList(std::string_view list) { return text::SplitList(list); }

// Windows compares file names without regard to case.
std::string FoldCase(std::string_view name) { return text::Lower(name, SystemLower); }

std::string ToSlash(std::string_view name) { return text::ToSlash(name); }

}  // namespace platform::path
