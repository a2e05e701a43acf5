#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "signature/rsa.h"

namespace signature {

/// The key store and the two key files of one key, as plain text joined to one project path:
/// nothing is added, removed or normalised, and the key name stands unchanged.
struct KeyStorePaths {
  std::string store;        ///< project path + "/static/keystore/"
  std::string privKeyFile;  ///< store + key name + ".private.key"
  std::string pubKeyFile;   ///< store + key name + ".public.key"
};

/// The key store paths of `keyName` below `projectPath` (what utils::ProjectPath returns).
KeyStorePaths KeyStoreOf(std::string_view projectPath, std::string_view keyName);

/// The PEM labels of the two key files. The public key's says "RSA PUBLIC KEY" although its
/// block holds a SubjectPublicKeyInfo, not the bare PKCS #1 RSAPublicKey the label usually
/// names.
inline constexpr std::string_view kPrivateKeyLabel = "RSA PRIVATE KEY";
inline constexpr std::string_view kPublicKeyLabel = "RSA PUBLIC KEY";

/// Permission bits of new key files, under the umask.
inline constexpr unsigned kPrivateKeyFileMode = 0600;
inline constexpr unsigned kPublicKeyFileMode = 0666;

/// Makes a new RSA key pair of `bits` bits named `keyName` and stores it in the project's key
/// store, "<project path>/static/keystore/", as "<keyName>.private.key" (PKCS #1, PEM label
/// kPrivateKeyLabel) and then "<keyName>.public.key" (SubjectPublicKeyInfo, PEM label
/// kPublicKeyLabel). The store is created when missing; existing key files are replaced
/// together: after a failure of either file, the files of that name are as they were.
/// Returns the private key, or the first failing step's error unchanged.
platform::Result<PrivateKey> GenerateKeyPairs(std::string_view keyName, int bits);

}  // namespace signature
