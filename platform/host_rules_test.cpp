/*
 * Checks the case folding of the host's path rules against a table chosen at compile time, then
 * runs each row through both the rule's own function and the namespace-level one, so the two
 * cannot drift apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/path.h"
#include "platform/path_rules.h"

namespace platform::path {
namespace {

struct FoldCase {
  const char* name;
  const char* in;
  const char* want;
};

// The host's own case folding, the one part of its row that may ask the system.
TEST(HostRules, FoldCase) {
#if defined(_WIN32)
  EXPECT_STREQ(HostRules().name, "windows");
  // Byte c3 lacks its continuation and ed a0 80 encodes a surrogate: such bytes must survive while
  // A and B beside them still fold.
  const FoldCase cases[] = {
      {"ASCII", "E:\\Src\\Proj", "e:\\src\\proj"},
      {"two-byte letters", "C:\\ÄRGER\\ΣΑ", "c:\\ärger\\σα"},
      {"three-byte letter", "Ｚ:", "ｚ:"},
      {"four-byte letter", "\\𐐀x", "\\𐐨x"},
      {"invalid bytes kept", "A\xff\xc3(B\xed\xa0\x80", "a\xff\xc3(b\xed\xa0\x80"},
      {"truncated sequence kept", "Ä\xe4\xb8", "ä\xe4\xb8"},
      {"empty", "", ""},
  };
#else
  EXPECT_STREQ(HostRules().name, "posix");
  const FoldCase cases[] = {
      {"names are case-sensitive", "/W/Ärger/ΣΑ", "/W/Ärger/ΣΑ"},
      {"invalid bytes kept", "A\xff\xc3(", "A\xff\xc3("},
  };
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(HostRules().foldCase(c.in), c.want) << c.name;
    // Qualified because the bare name finds the struct above.
    EXPECT_EQ(path::FoldCase(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform::path
