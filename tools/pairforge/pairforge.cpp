// pairforge: makes an RSA signing key pair in the project's key store.
//
//   pairforge <key name>
//
// Reports in one log line on standard error and exits with status 0 whenever it runs to its
// end; only the line tells success from failure.

#include <string>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/process.h"
#include "signature/keyutils.h"
#include "utils/path.h"

namespace {

constexpr int kKeyBits = 2048;

void Run() {
  const auto& args = platform::env::Args();
  if (args.size() != 2) {
    platform::log::Print("需要一个参数");
    return;
  }
  const std::string& keyName = args[1];
  if (auto key = signature::GenerateKeyPairs(keyName, kKeyBits); !key) {
    platform::log::Print(key.error().message);
    return;
  }
  // The project path utils holds since generation, asked for again now.
  const auto paths = signature::KeyStoreOf(utils::ProjectPath(), keyName);
  platform::log::Print("密钥生成成功，请查看 " + paths.store + keyName + ".***.key");
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that no moment of the run can leave its memory in a core file.
  platform::process::DisableCoreDumps();
  platform::console::HandleEndingSignals();
  platform::env::InitArgs(argc, argv);
  Run();
  return 0;
}
