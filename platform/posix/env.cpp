/*
 * Copies the command line into one static list and looks up environment variables on demand.
 */
#include "platform/env.h"

#include <cstdlib>

namespace platform::env {

namespace {
std::vector<std::string>& Storage() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void InitArgs(int argc, char** argv) {
  auto& args = Storage();
  args.clear();
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
    args.emplace_back(argv[i]);
}

const std::vector<std::string>& Args() { return Storage(); }

std::string Get(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // An unset variable and an empty one look the same to callers.
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace platform::env
