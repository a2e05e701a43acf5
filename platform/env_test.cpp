/*
 * Checks that lookups read an empty variable like an absent one, and how each host matches
 * variable names and, on Windows, splits a command line. The shared test calls three helpers
 * declared ahead of it, whose bodies come from whichever platform branch is compiled. The tests
 * change the real environment of the process, so each removes what it set.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::env {
namespace {

// The host's own calls, below: set a variable to the empty text, tell that it is held so (not
// absent), and remove it.
bool SetEmpty(const char* name);
bool HeldEmpty(const char* name);
bool Unset(const char* name);

TEST(Env, AbsentAndEmptyReadAlike) {
  EXPECT_EQ(Get("PAIRFORGE_TEST_NEVER_SET"), "");

  ASSERT_TRUE(SetEmpty("PAIRFORGE_TEST_EMPTY"));
  // Without this check a host that dropped the variable would pass the next line as a mere repeat
  // of the absent case.
  ASSERT_TRUE(HeldEmpty("PAIRFORGE_TEST_EMPTY")) << "the host did not keep an empty variable";
  EXPECT_EQ(Get("PAIRFORGE_TEST_EMPTY"), "");
  ASSERT_TRUE(Unset("PAIRFORGE_TEST_EMPTY"));
  EXPECT_FALSE(HeldEmpty("PAIRFORGE_TEST_EMPTY"));
  EXPECT_EQ(Get("PAIRFORGE_TEST_EMPTY"), "");
}

}  // namespace
}  // namespace platform::env

#if defined(_WIN32)

#include <windows.h>

#include "platform/windows/args.h"
#include "platform/windows/text.h"

namespace platform::env {
namespace {

// Through the Win32 calls that Get reads by: the C runtime's _putenv removes a variable given an
// empty value instead of keeping it.
bool SetEmpty(const char* name) {
  return ::SetEnvironmentVariableW(windows::Widen(name).c_str(), L"") != 0;
}
bool HeldEmpty(const char* name) {
  // Room for the terminator alone: a longer value makes the call return the size it needs, not 0.
  // An empty value returns 0 just as a failure does, so the last error, cleared beforehand, tells
  // the two apart.
  wchar_t value[1];
  ::SetLastError(ERROR_SUCCESS);
  return ::GetEnvironmentVariableW(windows::Widen(name).c_str(), value, 1) == 0 &&
         ::GetLastError() == ERROR_SUCCESS;
}
bool Unset(const char* name) {
  // A null value removes the variable, where an empty string keeps it.
  return ::SetEnvironmentVariableW(windows::Widen(name).c_str(), nullptr) != 0;
}

TEST(CommandLine, SplitByTheWindowsRules) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    const wchar_t* line;
    List want;
  };
  // Expected entries are UTF-8: U+7B7E and U+540D take three bytes each. A line of blanks alone
  // gives no entries, though a blank before text gives an empty first one.
  const Case cases[] = {
      {"none", L"", {}},
      {"blanks only", L"  \t ", {}},
      {"program and key", L"bin\\pairforge.exe api", {"bin\\pairforge.exe", "api"}},
      {"program alone", L"pairforge", {"pairforge"}},
      {"quoted with spaces", L"\"C:\\My Tools\\pf.exe\" \"a b\"", {"C:\\My Tools\\pf.exe", "a b"}},
      {"empty argument", L"pf.exe \"\"", {"pf.exe", ""}},
      {"two empty arguments", L"pf.exe \"\" \"\"", {"pf.exe", "", ""}},
      {"escaped quote", L"pf.exe a\\\"b", {"pf.exe", "a\"b"}},
      {"blanks between and after", L"pf.exe   api  ", {"pf.exe", "api"}},
      {"leading blank: empty program name", L" pf.exe api", {"", "pf.exe", "api"}},
      {"non-ASCII", L"pf.exe \u7B7E\u540D", {"pf.exe", "\xE7\xAD\xBE\xE5\x90\x8D"}},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::SplitCommandLine(c.line), c.want) << c.name;
}

TEST(Env, NamesMatchWithoutRegardToCase) {
  ASSERT_EQ(::_wputenv(L"PAIRFORGE_TEST_VAR=C:\\Dev;\"E:\\Src\""), 0);
  EXPECT_EQ(Get("pairforge_test_var"), "C:\\Dev;\"E:\\Src\"");
  EXPECT_EQ(Get("Pairforge_Test_Var"), "C:\\Dev;\"E:\\Src\"");
  // The runtime takes an empty value as removal, which cleans up here.
  ASSERT_EQ(::_wputenv(L"PAIRFORGE_TEST_VAR="), 0);
  EXPECT_EQ(Get("PAIRFORGE_TEST_VAR"), "");
}

}  // namespace
}  // namespace platform::env

#else

namespace platform::env {
namespace {

bool SetEmpty(const char* name) { return ::setenv(name, "", 1) == 0; }
bool HeldEmpty(const char* name) {
  const char* value = std::getenv(name);
  // An absent name gives null, an empty value a pointer to its terminator.
  return value != nullptr && *value == '\0';
}
bool Unset(const char* name) { return ::unsetenv(name) == 0; }

TEST(Env, NamesMatchExactly) {
  ASSERT_EQ(::setenv("PAIRFORGE_TEST_VAR", "/a:/b", 1), 0);
  EXPECT_EQ(Get("PAIRFORGE_TEST_VAR"), "/a:/b");
  EXPECT_EQ(Get("pairforge_test_var"), "");
  ASSERT_EQ(::unsetenv("PAIRFORGE_TEST_VAR"), 0);
}

}  // namespace
}  // namespace platform::env

#endif
