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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = temporary::Name(c.base, 0x4d2, 7, c.limit);
    std::size_t units = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto byte = static_cast<unsigned char>(name[i]);
      if ((byte & 0xc0) == 0x80) continue;
      units += c.limit.utf16 && byte >= 0xf0 ? 2 : 1;
    }
    EXPECT_LE(c.limit.utf16 ? units : name.size(), c.limit.max);
    const auto parsed = temporary::Parse(name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pid, 0x4d2u);
    EXPECT_EQ(parsed->serial, 7u);
    EXPECT_TRUE(c.base.starts_with(parsed->stem));
    // Whole characters only: what follows the stem in the key file's name starts one.
    if (parsed->stem.size() < c.base.size()) {
      EXPECT_NE(static_cast<unsigned char>(c.base[parsed->stem.size()]) & 0xc0, 0x80);
    }
    EXPECT_TRUE(temporary::IsOf(name, c.base, path::kPosixRules));
  }
}

TEST(TemporaryName, BelongsToItsKeyFileAlone) {
  const NameLimit limit{255, false};
  const std::string longName(240, 'k');
  struct Case {
    const char* name;
    std::string file;
    std::string base;
    const path::PathRules* rules;
    bool of;
  };
  const Case cases[] = {
      {"ItsOwn", temporary::Name("api.private.key", 1, 2, limit), "api.private.key",
       &path::kPosixRules, true},
      {"AnotherKeyFile", temporary::Name("api.public.key", 1, 2, limit), "api.private.key",
       &path::kPosixRules, false},
      {"AnotherCaseOnPosix", temporary::Name("API.private.key", 1, 2, limit), "api.private.key",
       &path::kPosixRules, false},
      {"AnotherCaseOnWindows", temporary::Name("API.private.key", 1, 2, limit), "api.private.key",
       &path::kWindowsRules, true},
      {"CutNamesOfTwoKeyFiles", temporary::Name(longName + ".public.key", 1, 2, limit),
       longName + ".private.key", &path::kPosixRules, false},
      {"CutNameOfItsOwn", temporary::Name(longName + ".private.key", 1, 2, limit),
       longName + ".private.key", &path::kPosixRules, true},
      {"AUsersFile", ".api.private.key.tmp", "api.private.key", &path::kPosixRules, false},
      {"UpperCaseDigits", ".api.private.key.1-2-ABC.tmp", "api.private.key", &path::kPosixRules,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporary::IsOf(c.file, c.base, *c.rules), c.of) << c.name << ": " << c.file;
  }
}

}  // namespace
}  // namespace platform::fs
