#include "signature/keyutils.h"

#include <string>

#include "platform/fs.h"
#include "platform/random.h"
#include "signature/encoding.h"
#include "utils/path.h"

namespace signature {

namespace {

std::string KeyFile(std::string_view keyName, std::string_view suffix) {
  std::string file = utils::ProjectPath();
  file += kKeyStore;
  file += keyName;
  file += suffix;
  return file;
}

std::string_view AsText(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

platform::Result<PrivateKey> GenerateKeyPairs(std::string_view keyName, int bits) {
  if (auto made = utils::CreatePath(utils::ProjectPath() + std::string(kKeyStore)); !made) {
    return std::unexpected(made.error());
  }
  const std::string privKeyFile = KeyFile(keyName, ".private.key");
  const std::string pubKeyFile = KeyFile(keyName, ".public.key");

  auto key = GenerateRSAKey(bits, platform::random::Fill);
  if (!key) return std::unexpected(key.error());

  // Both files are written whole beside the old pair before either replaces it, so a failure or
  // an interrupt leaves the old pair or the new one, never half of each.
  platform::fs::StagedFiles files;
  {
    // Both buffers wipe themselves when this scope ends, written or not.
    const SecretBytes der = EncodePrivateKeyDER(*key);
    const SecretBytes pem = EncodePEM("RSA PRIVATE KEY", der);
    if (auto staged = files.Stage(privKeyFile, AsText(pem), kPrivateKeyFileMode); !staged) {
      return std::unexpected(staged.error());
    }
  }

  auto pubDer = EncodePublicKeyDER(key->pub);
  if (!pubDer) return std::unexpected(pubDer.error());
  const SecretBytes pubPem = EncodePEM("RSA PUBLIC KEY", *pubDer);
  if (auto staged = files.Stage(pubKeyFile, AsText(pubPem), kPublicKeyFileMode); !staged) {
    return std::unexpected(staged.error());
  }
  if (auto committed = files.Commit(); !committed) return std::unexpected(committed.error());
  return key;
}

}  // namespace signature
