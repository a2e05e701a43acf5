#pragma once

// Path text rules as plain functions on strings. They touch nothing outside their arguments,
// so every host compiles and tests them; rules.h gathers each host's into one row.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pathtext::posix {

/// The shortest text naming the same path by lexical rules alone: no "." or ".." elements
/// (".." above the root is dropped, leading ".." of a relative path kept), no doubled "/",
/// no trailing "/" except for the root itself. Empty text becomes ".".
std::string Clean(std::string_view path);

/// The length of the directory part of `path` as it is written, its separator included: one
/// past the last "/", 0 when there is none. "a/b" gives 2 ("a/"), "a//b" 3, "a/b/" 4, "/" 1.
std::size_t DirLength(std::string_view path);

/// Everything up to and including the last "/", cleaned: "a/b/" gives "a/b", "a" gives ".",
/// "/" gives "/".
std::string Dir(std::string_view path);

/// True when the path starts at the root.
bool IsAbs(std::string_view path);

/// The absolute form of `path` against the working directory `cwd` (itself absolute), cleaned.
/// Empty `path` stands for `cwd`.
std::string AbsFrom(std::string_view cwd, std::string_view path);

/// Splits a ":"-separated list. Empty text gives no entries; empty entries are kept.
std::vector<std::string> SplitList(std::string_view list);

}  // namespace platform::pathtext::posix

namespace platform::pathtext::windows {

/// The volume name in front of `path`: a drive letter with its colon ("C:", or in the device
/// namespace "\\.\C:" and "\\?\C:"), a server and share ("\\server\share", or there
/// "\\?\UNC\server\share"), or another device of the device namespace ("\\.\pipe",
/// "\\?\Volume{...}"), either separator; empty when there is none.
std::string_view VolumeName(std::string_view path);

/// The length of the directory part of `path` as it is written, its separator included: the
/// volume name, then everything up to and including the last separator after it; the volume
/// name alone when no separator follows it, 0 for a bare name. "C:\a\b" gives 5 ("C:\a\"),
/// "C:b" 2, "\\server\share" 14, "\\server\share\b" 15, "a/b" 2, "b" 0. The wide form reads
/// UTF-16 text by the same rules and counts its units.
std::size_t DirLength(std::string_view path);
std::size_t DirLength(std::wstring_view path);

/// The length of a drive in front of `path`, after which a colon can only name a file's stream:
/// a letter and a colon ("C:" gives 2), behind a "\\?\" or "\\.\" prefix where there is one
/// ("\\?\C:\x" gives 6, either separator); 0 when there is no drive.
std::size_t DriveLength(std::string_view path);
std::size_t DriveLength(std::wstring_view path);

/// The volume name, then the shortest text naming the same path by lexical rules alone, with
/// "\" and "/" both taken as separators and every separator written as "\": no "." or ".."
/// elements, no doubled separators, no trailing separator except at a root. A share root is
/// kept as it is ("\\server\share"); a bare drive gives "C:.", empty text ".".
std::string Clean(std::string_view path);

/// Everything up to and including the last separator, cleaned, the volume name kept in front:
/// "C:\a\b\" gives "C:\a\b", "tool.exe" gives ".", "C:\" and "\\server\share" give themselves.
std::string Dir(std::string_view path);

/// True for a path that names its volume and starts at that volume's root ("C:\x",
/// "\\server\share\x"); "\x" and "C:x" depend on the working directory and are not absolute.
bool IsAbs(std::string_view path);

/// The absolute form of `path` against the working directory `cwd` (itself absolute), cleaned:
/// "\x" takes the volume of `cwd`; "D:x" is taken against `cwd` on the same drive and against
/// the root of "D:" on any other. Empty `path` stands for `cwd`.
std::string AbsFrom(std::string_view cwd, std::string_view path);

/// Splits a ";"-separated list. Every double quote toggles quoting, a ";" inside quotes does
/// not split, and the quotes are removed; entries are not trimmed. Empty text gives no entries;
/// empty entries are kept.
std::vector<std::string> SplitList(std::string_view list);

/// Maps one Unicode code point to its lower-case form.
using CodePointLower = char32_t (*)(char32_t);

/// The simple lower-case mapping of ASCII letters; every other code point is its own.
char32_t AsciiLower(char32_t c);

/// `text` (UTF-8) with every code point mapped by `lower`, which the host can take from the
/// system's Unicode tables. Bytes that are not valid UTF-8 are kept as they are.
std::string Lower(std::string_view text, CodePointLower lower = AsciiLower);

/// Maps a run of valid UTF-8 text to its lower-case form.
using RunLower = std::string (*)(std::string_view);

/// `text` with every longest run of valid UTF-8 mapped by `lower`, which can hand the whole run
/// to the system at once; bytes that are not valid UTF-8 are kept as they are between the runs.
std::string LowerRuns(std::string_view text, RunLower lower);

/// `text` with every "\" turned into "/".
std::string ToSlash(std::string_view text);

/// True when the last element of `path` names one of the devices that Windows keeps in every
/// directory, whatever the extension and the case of its ASCII letters: CON, PRN, AUX, NUL,
/// COM and LPT followed by a digit 1-9 or a superscript one, two or three, and the console's
/// CONIN$ and CONOUT$. Blanks and dots before the extension are dropped, as Windows drops them:
/// "nul .private.key" is the null device as well.
bool NamesADevice(std::string_view path);

/// True when `path` holds a colon after its drive: NTFS takes "a:b.private.key" for the stream
/// "b.private.key" of a file "a", never for a file of that name.
bool NamesAStream(std::string_view path);

/// True when `path` lies in the device namespace ("\\.\" or "\\?\") on anything but a drive or a
/// share: a pipe, a volume by its GUID, a port. The project's rules know drives and
/// shares; such a path names no directory that they can make.
bool OnADevice(std::string_view path);

}  // namespace platform::pathtext::windows
