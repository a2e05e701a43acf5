#include "platform/replacement/temp_name.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace platform::fs::temporary {

namespace {

constexpr std::string_view kEnd = ".tmp";
// An old key file that could not be given its name back: not a leftover, so no sweep takes it.
constexpr std::string_view kSavedEnd = ".old";

// FNV-1a of a name's form, byte for byte: the file system has said already which spellings are
// one name.
std::uint32_t Check(std::string_view form) {
  std::uint32_t hash = 2166136261u;
  for (const char c : form) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// The length of the UTF-8 character that starts with `lead`, 1 for a byte that starts none.
std::size_t CharLength(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

std::string Hex(std::uint32_t value) {
  std::array<char, 8> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
  return std::string(digits.data(), end);
}

std::optional<std::uint32_t> FromHex(std::string_view digits) {
  std::uint32_t value = 0;
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // from_chars takes upper-case digits too; Name writes lower case only.
  if (std::ranges::any_of(digits, [](char c) { return c >= 'A' && c <= 'F'; })) return std::nullopt;
  return value;
}

// The units that the UTF-8 character of `bytes` bytes counts for in `limit`.
std::size_t Units(std::size_t bytes, const NameLimit& limit) {
  return limit.utf16 ? (bytes == 4 ? 2 : 1) : bytes;
}

std::string NameEndingIn(std::string_view base, std::string_view form, std::uint32_t pid,
                         std::uint32_t serial, const NameLimit& limit, std::string_view end) {
  // Appended piece by piece: GCC 12 at -O3 takes a chain of + for an overlapping copy.
  std::string suffix = ".";
  suffix += Hex(pid);
  suffix += '-';
  suffix += Hex(serial);
  suffix += '-';
  suffix += Hex(Check(form));
  suffix += end;
  // The suffix is ASCII: as many units as bytes, in either count.
  const auto roomIn = [&](std::size_t max) {
    return max > suffix.size() + 1 ? max - suffix.size() - 1 : 0;
  };
  const std::size_t room = roomIn(limit.max);
  const std::size_t roomInBytes = roomIn(limit.bytes);
  // The longest run of whole characters of `base` within `room`, and within `roomInBytes`.
  std::size_t cut = 0;
  std::size_t units = 0;
  while (cut < base.size()) {
    const std::size_t bytes =
        std::min(CharLength(static_cast<unsigned char>(base[cut])), base.size() - cut);
    const std::size_t count = Units(bytes, limit);
    if (units + count > room || cut + bytes > roomInBytes) break;
    units += count;
    cut += bytes;
  }
  std::string name = ".";
  name += base.substr(0, cut);
  name += suffix;
  return name;
}

}  // namespace

std::string Name(std::string_view base, std::string_view form, std::uint32_t pid,
                 std::uint32_t serial, const NameLimit& limit) {
  return NameEndingIn(base, form, pid, serial, limit, kEnd);
}

std::string Saved(std::string_view base, std::string_view form, std::uint32_t pid,
                  std::uint32_t serial, const NameLimit& limit) {
  return NameEndingIn(base, form, pid, serial, limit, kSavedEnd);
}

std::size_t Length(std::string_view name, const NameLimit& limit) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t bytes =
        std::min(CharLength(static_cast<unsigned char>(name[at])), name.size() - at);
    units += Units(bytes, limit);
    at += bytes;
  }
  return units;
}

std::optional<Parsed> Parse(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kEnd)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - kEnd.size());
  std::array<std::uint32_t, 3> numbers{};
  for (int i = 2; i >= 0; --i) {
    const std::size_t mark = rest.find_last_of(i == 0 ? '.' : '-');
    if (mark == std::string_view::npos) return std::nullopt;
    const auto value = FromHex(rest.substr(mark + 1));
    if (!value) return std::nullopt;
    numbers[static_cast<std::size_t>(i)] = *value;
    rest = rest.substr(0, mark);
  }
  return Parsed{std::string(rest), numbers[0], numbers[1], numbers[2]};
}

bool IsOf(const Parsed& parsed, std::string_view stemForm, std::string_view form) {
  // A stem cut short is the front of the whole name; the check tells the names that share it.
  return parsed.check == Check(form) && form.starts_with(stemForm);
}

}  // namespace platform::fs::temporary
