/*
 * Pins the exact text of the three key store paths with a table of inputs; it compares strings
 * only, so no file is touched and no key is made.
 */
#include "signature/keyutils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The names are plain joins of the texts: separators, case and the key name stay as given.
TEST(KeyStoreOf, JoinsTheProjectPathAndTheKeyNameAsTheyAre) {
  struct Case {
    const char* name;
    std::string projectPath;
    std::string keyName;
    // Spelled out in full, not joined from projectPath, so a changed folder name or separator in
    // KeyStoreOf fails here.
    std::string store;
    std::string privKeyFile;
    std::string pubKeyFile;
  };
  // The fixed "/static" follows even a trailing backslash, an empty project path gives a path from
  // the root, and "team/api" puts the key files one folder below store.
  const Case cases[] = {
      {"fallback form", "c:/users/me/desktop", "api", "c:/users/me/desktop/static/keystore/",
       "c:/users/me/desktop/static/keystore/api.private.key",
       "c:/users/me/desktop/static/keystore/api.public.key"},
      {"backslashes and a trailing separator", "c:\\dev\\", "api", "c:\\dev\\/static/keystore/",
       "c:\\dev\\/static/keystore/api.private.key", "c:\\dev\\/static/keystore/api.public.key"},
      {"empty key name", "/src/shop", "", "/src/shop/static/keystore/",
       "/src/shop/static/keystore/.private.key", "/src/shop/static/keystore/.public.key"},
      {"empty project path", "", "api", "/static/keystore/", "/static/keystore/api.private.key",
       "/static/keystore/api.public.key"},
      {"key name with a separator", "/src/shop", "team/api", "/src/shop/static/keystore/",
       "/src/shop/static/keystore/team/api.private.key",
       "/src/shop/static/keystore/team/api.public.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto paths = signature::KeyStoreOf(c.projectPath, c.keyName);
    // A mismatch doesn't end the test: the file names built on store are still compared, and later
    // rows still run.
    EXPECT_EQ(paths.store, c.store);
    EXPECT_EQ(paths.privKeyFile, c.privKeyFile);
    EXPECT_EQ(paths.pubKeyFile, c.pubKeyFile);
  }
}

}  // namespace
