#pragma once

#include <string_view>

#include "platform/error.h"
#include "signature/rsa.h"

namespace signature {

/// Where the key store lies below the project path, as it is joined to it.
inline constexpr std::string_view kKeyStore = "/static/keystore/";

/// Permission bits of new key files, under the umask.
inline constexpr unsigned kPrivateKeyFileMode = 0600;
inline constexpr unsigned kPublicKeyFileMode = 0666;

/// Makes a new RSA key pair of `bits` bits named `keyName` and stores it in the project's key
/// store, "<project path>/static/keystore/", as "<keyName>.private.key" (PKCS #1, PEM label
/// "RSA PRIVATE KEY") and then "<keyName>.public.key" (SubjectPublicKeyInfo, PEM label
/// "RSA PUBLIC KEY"). The store is created when missing; existing key files are replaced
/// together: after a failure of either file, the files of that name are as they were.
/// Returns the private key, or the first failing step's error unchanged.
platform::Result<PrivateKey> GenerateKeyPairs(std::string_view keyName, int bits);

}  // namespace signature
