#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/path/rules.h"

namespace platform::path {
namespace {

// Text and its folded form.
using Folded = std::pair<const char*, const char*>;

// The host's own case folding, the one part of its row that may ask the system.
TEST(HostRules, FoldCase) {
#if defined(_WIN32)
  EXPECT_STREQ(HostRules().name, "windows");
  const Folded cases[] = {
      {"E:\\Src\\Proj", "e:\\src\\proj"},
      {"C:\\ÄRGER\\ΣΑ", "c:\\ärger\\σα"},  // two-byte letters
      {"Ｚ:", "ｚ:"},                      // a three-byte letter
      {"\\𐐀x", "\\𐐨x"},                    // a four-byte letter, two UTF-16 units
      {"A\xff\xc3(B\xed\xa0\x80", "a\xff\xc3(b\xed\xa0\x80"},  // invalid bytes kept
      {"Ä\xe4\xb8", "ä\xe4\xb8"},                              // a truncated sequence kept
      {"", ""},
  };
#else
  EXPECT_STREQ(HostRules().name, "posix");
  const Folded cases[] = {
      {"/W/Ärger/ΣΑ", "/W/Ärger/ΣΑ"},  // names are case-sensitive
      {"A\xff\xc3(", "A\xff\xc3("},
  };
#endif
  for (const auto& [in, want] : cases) EXPECT_EQ(HostRules().foldCase(in), want) << in;
}

}  // namespace
}  // namespace platform::path
