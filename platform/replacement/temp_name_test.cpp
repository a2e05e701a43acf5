// The temporary names beside a key file: cut to the host's limit on a character boundary, read
// back, and told apart from every other key file's and from a user's files.

#include "platform/replacement/temp_name.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::fs {
namespace {

TEST(TemporaryName, IsCutOnACharacterBoundaryAndReadBack) {
  struct Case {
    const char* name;
    std::string base;
    NameLimit limit;
  };
  std::string longUtf8;
  for (int i = 0; i < 120; ++i) longUtf8 += "\xc3\xa9";  // é, two bytes, one UTF-16 unit
  longUtf8 += ".private.key";
  std::string longAstral;
  for (int i = 0; i < 70; ++i) longAstral += "\xf0\x9f\x94\x91";  // 🔑, four bytes, two units
  const Case cases[] = {
      {"Short", "api.private.key", {255, false}},
      {"TwoByteCharactersInBytes", longUtf8, {255, false}},
      {"TwoByteCharactersInUtf16", longUtf8, {255, true}},
      {"FourByteCharactersInBytes", longAstral, {255, false}},
      {"FourByteCharactersInUtf16", longAstral, {255, true}},
      {"TwoByteCharactersInUtf16AndBytes", longUtf8, {255, true, 255}},
      {"FourByteCharactersInUtf16AndFewerBytes", longAstral, {255, true, 143}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = temporary::Name(c.base, c.base, 0x4d2, 7, c.limit);
    std::size_t units = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto byte = static_cast<unsigned char>(name[i]);
      if ((byte & 0xc0) == 0x80) continue;
      units += c.limit.utf16 && byte >= 0xf0 ? 2 : 1;
    }
    EXPECT_LE(c.limit.utf16 ? units : name.size(), c.limit.max);
    EXPECT_LE(name.size(), c.limit.bytes);
    const auto parsed = temporary::Parse(name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pid, 0x4d2u);
    EXPECT_EQ(parsed->serial, 7u);
    EXPECT_TRUE(c.base.starts_with(parsed->stem));
    // Whole characters only: what follows the stem in the key file's name starts one.
    if (parsed->stem.size() < c.base.size()) {
      EXPECT_NE(static_cast<unsigned char>(c.base[parsed->stem.size()]) & 0xc0, 0x80);
    }
    EXPECT_TRUE(temporary::IsOf(*parsed, parsed->stem, c.base));
  }
}

// ASCII letters upcased: the form in which Windows compares these names.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Exact(std::string text) { return text; }

TEST(TemporaryName, BelongsToItsKeyFileAlone) {
  const NameLimit limit{255, false};
  const std::string longName(240, 'k');
  // A host's file system compares names in one form or the other.
  using Form = std::string (*)(std::string);
  struct Case {
    const char* name;
    std::string file;  // as a host makes it for the key file named `of`
    std::string base;
    Form form;
    bool of;
  };
  const auto made = [&](const std::string& of, Form form) {
    return temporary::Name(of, form(of), 1, 2, limit);
  };
  const Case cases[] = {
      {"ItsOwn", made("api.private.key", Exact), "api.private.key", Exact, true},
      {"AnotherKeyFile", made("api.public.key", Exact), "api.private.key", Exact, false},
      {"AnotherCaseOnPosix", made("API.private.key", Exact), "api.private.key", Exact, false},
      {"AnotherCaseOnWindows", made("API.private.key", Upper), "api.private.key", Upper, true},
      {"CutNamesOfTwoKeyFiles", made(longName + ".public.key", Exact), longName + ".private.key",
       Exact, false},
      {"CutNameOfItsOwn", made(longName + ".private.key", Exact), longName + ".private.key", Exact,
       true},
      // Cut to the same front, told apart by the check alone.
      {"CutNamesInAnotherCaseOnPosix", made(longName + "API.private.key", Exact),
       longName + "api.private.key", Exact, false},
      {"CutNamesInAnotherCaseOnWindows", made(longName + "API.private.key", Upper),
       longName + "api.private.key", Upper, true},
      {"AUsersFile", ".api.private.key.tmp", "api.private.key", Exact, false},
      {"UpperCaseDigits", ".api.private.key.1-2-ABC.tmp", "api.private.key", Exact, false},
  };
  for (const Case& c : cases) {
    const auto parsed = temporary::Parse(c.file);
    const bool of = parsed && temporary::IsOf(*parsed, c.form(parsed->stem), c.form(c.base));
    EXPECT_EQ(of, c.of) << c.name << ": " << c.file;
  }
}

}  // namespace
}  // namespace platform::fs
