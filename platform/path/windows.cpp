#include <algorithm>

#include "platform/path/rules.h"
#include "platform/path/text.h"

namespace platform::pathtext::windows {

namespace {

// The rules read only ASCII characters, the same in narrow and wide text.
template <class Char>
bool IsSlash(Char c) {
  return c == Char('\\') || c == Char('/');
}

std::string Replace(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

std::string FromSlash(std::string_view text) { return Replace(text, '/', '\\'); }

template <class Char>
bool IsLetter(Char c) {
  return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
}

template <class Char>
bool StartsWithDrive(std::basic_string_view<Char> path) {
  return path.size() >= 2 && path[1] == Char(':') && IsLetter(path[0]);
}

// The length of the prefix of Windows' device namespace in front of `path`, "\\.\" or "\\?\"
// (either separator): 4, or 0 where there is none.
template <class Char>
std::size_t DeviceNamespaceLength(std::basic_string_view<Char> path) {
  return path.size() >= 4 && IsSlash(path[0]) && IsSlash(path[1]) &&
                 (path[2] == Char('?') || path[2] == Char('.')) && IsSlash(path[3])
             ? 4
             : 0;
}

// The end of "server\share" where it starts at `from` of `path`: a server name that doesn't
// start with a separator or a dot, one separator, then a share name that doesn't either; the
// share runs to the next separator. 0 where there is none.
template <class Char>
std::size_t ShareEnd(std::basic_string_view<Char> path, std::size_t from) {
  const std::size_t l = path.size();
  if (l < from + 3 || IsSlash(path[from]) || path[from] == Char('.')) return 0;
  for (std::size_t n = from + 1; n < l - 1; ++n) {
    if (!IsSlash(path[n])) continue;
    ++n;
    if (IsSlash(path[n]) || path[n] == Char('.')) return 0;
    while (n < l && !IsSlash(path[n])) ++n;
    return n;
  }
  return 0;
}

// The end of "UNC\server\share" behind the device namespace's prefix of `prefix` units, the
// share "\\server\share" spelled there; 0 where there is none.
template <class Char>
std::size_t UncShareEnd(std::basic_string_view<Char> path, std::size_t prefix) {
  const auto is = [&](std::size_t i, char upper) {
    return path[i] == Char(upper) || path[i] == Char(upper - 'A' + 'a');
  };
  if (path.size() < prefix + 4 || !is(prefix, 'U') || !is(prefix + 1, 'N') ||
      !is(prefix + 2, 'C') || !IsSlash(path[prefix + 3])) {
    return 0;
  }
  return ShareEnd(path, prefix + 4);
}

template <class Char>
std::size_t VolumeLength(std::basic_string_view<Char> path) {
  if (path.size() < 2) return 0;
  if (StartsWithDrive(path)) return 2;
  // In the device namespace a drive is spelled "\\.\C:" or "\\?\C:", and a share
  // "\\?\UNC\server\share"; any other name there is a device's ("\\.\pipe", "\\?\Volume{...}"),
  // and it runs to the next separator.
  if (const std::size_t prefix = DeviceNamespaceLength(path); prefix != 0) {
    if (StartsWithDrive(path.substr(prefix))) return prefix + 2;
    if (const std::size_t share = UncShareEnd(path, prefix); share != 0) return share;
    std::size_t end = prefix;
    while (end < path.size() && !IsSlash(path[end])) ++end;
    return end;
  }
  if (IsSlash(path[0]) && IsSlash(path[1])) return ShareEnd(path, 2);
  return 0;
}

// Never goes below the volume, so the separators inside "\\a\b" aren't taken for the last one.
// "C:\a\b" gives 5 and "C:a" gives 2.
template <class Char>
std::size_t DirLengthOf(std::basic_string_view<Char> path) {
  const std::size_t volume = VolumeLength(path);
  std::size_t end = path.size();
  while (end > volume && !IsSlash(path[end - 1])) --end;
  return end;
}

template <class Char>
std::size_t DriveLengthOf(std::basic_string_view<Char> path) {
  const std::size_t prefix = DeviceNamespaceLength(path);
  return StartsWithDrive(path.substr(prefix)) ? prefix + 2 : 0;
}

// Setting bit 0x20 folds the case of an ASCII letter, 'C' (0x43) to 'c' (0x63). AbsFrom passes
// volume names, where size 2 means a drive.
bool SameDrive(std::string_view a, std::string_view b) {
  return a.size() == 2 && b.size() == 2 && (a[0] | 0x20) == (b[0] | 0x20) && b[1] == ':';
}

// Decodes the UTF-8 sequence at text[at], setting `length`; nothing when it is not valid (a
// stray byte, an overlong form, a surrogate, a value past U+10FFFF).
bool Decode(std::string_view text, std::size_t at, char32_t& c, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    c = lead;
    length = 1;
    return true;
  }
  // The smallest value that needs this many bytes; a lower result is an overlong form. C0 80
  // decodes to 0, below 0x80, and is refused.
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (at + length > text.size()) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

void Encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string_view VolumeName(std::string_view path) { return path.substr(0, VolumeLength(path)); }

std::size_t DirLength(std::string_view path) { return DirLengthOf(path); }
std::size_t DirLength(std::wstring_view path) { return DirLengthOf(path); }

std::size_t DriveLength(std::string_view path) { return DriveLengthOf(path); }
std::size_t DriveLength(std::wstring_view path) { return DriveLengthOf(path); }

namespace {

// What follows the volume name `vol`, cleaned as a path of its own without looking for a volume
// name again: "\\a\b" there is a rooted path with a doubled separator, not a share. Without a
// volume, cleaning must not make one ("x\..\C:" is not the drive C:), so such a result keeps
// ".\" in front.
std::string CleanAfterVolume(std::string_view vol, std::string_view rest) {
  if (rest.empty()) return ".";
  std::string clean = FromSlash(posix::Clean(ToSlash(rest)));
  if (vol.empty() && !VolumeName(clean).empty()) clean.insert(0, ".\\");
  return clean;
}

}  // namespace

std::string Clean(std::string_view path) {
  const std::string_view vol = VolumeName(path);
  const std::string_view rest = path.substr(vol.size());
  // A share root or a device stands for itself, as Dir says it ("\\.\C:.\" is "\\.\C:");
  // a bare drive means its working directory.
  const std::string after = CleanAfterVolume(vol, rest);
  if (after == "." && vol.size() > 2) return FromSlash(vol);
  return FromSlash(vol) + after;
}

std::string Dir(std::string_view path) {
  const std::string_view vol = VolumeName(path);
  // DirLength never returns less than vol.size(), so the subtraction below can't wrap. For
  // "C:\a\b" it is 5, the piece passed on is "\a\", and the result is "C:\a".
  const std::size_t end = DirLength(path);
  const std::string dir = CleanAfterVolume(vol, path.substr(vol.size(), end - vol.size()));
  if (dir == "." && vol.size() > 2) return std::string(vol);
  return std::string(vol) + dir;
}

bool IsAbs(std::string_view path) {
  const std::string_view vol = VolumeName(path);
  if (vol.empty()) return false;
  // A share is absolute even with nothing after it; a drive needs a separator next: "C:\a" is
  // absolute, "C:a" and "\a" aren't.
  if (vol.size() > 2) return true;
  return path.size() > 2 && IsSlash(path[2]);
}

// With cwd "C:\w", "D:x" gives "D:\x", "\x" gives "C:\x", and "x", or "c:x" on the same drive,
// gives "C:\w\x". An empty path gives cwd itself, cleaned.
std::string AbsFrom(std::string_view cwd, std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  const std::string_view vol = VolumeName(path);
  const std::string_view rest = path.substr(vol.size());
  std::string joined;
  if (!vol.empty() && !SameDrive(vol, VolumeName(cwd))) {
    joined = std::string(vol) + "\\";  // another drive's working directory is not ours to know
  } else if (!rest.empty() && IsSlash(rest.front())) {
    joined = std::string(VolumeName(cwd));
  } else {
    joined = std::string(cwd) + "\\";
  }
  joined += rest;
  return Clean(joined);
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> entries;
  if (list.empty()) return entries;
  std::string entry;
  // Quotes may open or close anywhere within an entry, and an unclosed one runs to the end of the
  // list. "a;b";c gives a;b and c.
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  entries.push_back(std::move(entry));
  return entries;
}

char32_t AsciiLower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

std::string Lower(std::string_view text, CodePointLower lower) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c;
    std::size_t length;
    if (Decode(text, at, c, length)) {
      Encode(lower(c), out);
      at += length;
    } else {
      // One byte is copied and decoding is tried again at the next, so the loop always advances
      // and a valid sequence after a bad byte is still lowered.
      out += text[at++];
    }
  }
  return out;
}

// Passes each stretch of valid UTF-8 to `lower` in one call, so it never sees a broken sequence:
// "AB", FF, "C" makes calls for "AB" and "C", with FF copied between them.
std::string LowerRuns(std::string_view text, RunLower lower) {
  std::string out;
  out.reserve(text.size());
  std::size_t runStart = 0;
  const auto flush = [&](std::size_t end) {
    if (end > runStart) out += lower(text.substr(runStart, end - runStart));
  };
  for (std::size_t at = 0; at < text.size();) {
    char32_t c;
    std::size_t length;
    if (Decode(text, at, c, length)) {
      at += length;
    } else {
      flush(at);
      out += text[at++];
      runStart = at;
    }
  }
  flush(text.size());
  return out;
}

std::string ToSlash(std::string_view text) { return Replace(text, '\\', '/'); }

// Looks at the last element alone, up to its first dot, ignoring ASCII case: "C:\d\nul.txt" and
// "com1 .log" are devices, "nul\a" and "COM0" aren't.
bool NamesADevice(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/:");
  std::string_view stem = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  stem = stem.substr(0, stem.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  // The superscripts in UTF-8: U+00B9, U+00B2, U+00B3.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool NamesAStream(std::string_view path) {
  return path.find(':', DriveLength(path)) != std::string_view::npos;
}

bool OnADevice(std::string_view path) {
  const std::size_t prefix = DeviceNamespaceLength(path);
  return prefix != 0 && DriveLength(path) == 0 && UncShareEnd(path, prefix) == 0;
}

}  // namespace platform::pathtext::windows

namespace platform::path {

constexpr PathRules kWindowsRules = {
    .name = "windows",
    .isSeparator = [](char c) { return c == '\\' || c == '/'; },
    .volumeLength =
        [](std::string_view path) { return pathtext::windows::VolumeName(path).size(); },
    .clean = pathtext::windows::Clean,
    .dirLength = pathtext::windows::DirLength,
    .dir = pathtext::windows::Dir,
    .isAbs = pathtext::windows::IsAbs,
    .absFrom = pathtext::windows::AbsFrom,
    .splitList = pathtext::windows::SplitList,
    .listSeparator = ';',
    .quote = '"',
    .foldCase = [](std::string_view text) { return pathtext::windows::Lower(text); },
    .toSlash = pathtext::windows::ToSlash,
    .namesADevice = pathtext::windows::NamesADevice,
    .namesAStream = pathtext::windows::NamesAStream,
    .onADevice = pathtext::windows::OnADevice,
};

}  // namespace platform::path
