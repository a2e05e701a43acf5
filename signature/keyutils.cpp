#include "signature/keyutils.h"

#include <string>

#include "platform/random.h"
#include "platform/replacement/transaction.h"
#include "signature/encoding.h"
#include "utils/path.h"

namespace signature {

namespace {

std::string_view AsText(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

KeyStorePaths KeyStoreOf(std::string_view projectPath, std::string_view keyName) {
  KeyStorePaths paths;
  paths.store = std::string(projectPath) + "/static/keystore/";
  paths.privKeyFile = paths.store + std::string(keyName) + ".private.key";
  paths.pubKeyFile = paths.store + std::string(keyName) + ".public.key";
  return paths;
}

platform::Result<PrivateKey> GenerateKeyPairs(std::string_view keyName, int bits) {
  // One project path for all three names: ProjectPath holds its first answer, so asking it again
  // per name would give the same text.
  const auto [store, privKeyFile, pubKeyFile] = KeyStoreOf(utils::ProjectPath(), keyName);
  if (auto made = utils::CreatePath(store); !made) return std::unexpected(made.error());

  auto key = GenerateRSAKey(bits, platform::random::Fill);
  if (!key) return std::unexpected(key.error());

  // Both files are written whole beside the old pair before either replaces it, so a failure or
  // an interrupt leaves the old pair or the new one, never half of each.
  platform::fs::StagedFiles files;
  {
    // Both buffers wipe themselves when this scope ends, written or not.
    const SecretBytes der = EncodePrivateKeyDER(*key);
    const SecretBytes pem = EncodePEM(kPrivateKeyLabel, der);
    if (auto staged = files.Stage(privKeyFile, AsText(pem), kPrivateKeyFileMode); !staged) {
      return std::unexpected(staged.error());
    }
  }

  auto pubDer = EncodePublicKeyDER(key->pub);
  if (!pubDer) return std::unexpected(pubDer.error());
  const SecretBytes pubPem = EncodePEM(kPublicKeyLabel, *pubDer);
  if (auto staged = files.Stage(pubKeyFile, AsText(pubPem), kPublicKeyFileMode); !staged) {
    return std::unexpected(staged.error());
  }
  if (auto committed = files.Commit(); !committed) return std::unexpected(committed.error());
  return key;
}

}  // namespace signature
