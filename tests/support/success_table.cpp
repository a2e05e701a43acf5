#include "tests/support/success_table.h"

#include <set>

#include "tests/support/log_line.h"
#include "tests/support/temp_tree.h"

namespace e2e {

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

void RunSuccessCase(const SuccessCase& c, const SuccessHost& host) {
  const fs::path& root = host.root;
  if (c.fallsBack && GoModAbove(root)) GTEST_SKIP() << "a go.mod above " << root;
  for (const char* dir : c.dirs) fs::create_directories(root / dir);
  for (const char* file : c.files) WriteFile(root / file, "");
  const fs::path program = host.install(c.program);
  Invocation invocation = host.invoke(program, host.expand(c.invoked), c.keyName);
  invocation.cwd = (root / c.cwd).string();
  for (const char* var : c.env) invocation.env.push_back(host.expand(var));

  ExpectLoggedOnly(RunChild(invocation), SuccessMessage(host.expand(c.shown), c.keyName));
  const std::string stem = std::string(c.keyStore) + "/" + c.keyName;
  EXPECT_EQ(KeyFilesIn(root), (std::set<std::string>{stem + ".private.key", stem + ".public.key"}));
  const std::string publicText = ReadFile(root / (stem + ".public.key"));
  const std::string privateText = ReadFile(root / (stem + ".private.key"));
  EXPECT_EQ(publicText.size(), 459u);
  EXPECT_EQ(privateText.find('\r'), std::string::npos);
  EXPECT_EQ(publicText.find('\r'), std::string::npos);
}

}  // namespace e2e
