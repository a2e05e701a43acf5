#include "signature/key.h"

namespace signature {

KeyRegistry registry;

// No method here locks `mu`: the caller holds it as key.h says.

std::shared_ptr<const PrivateKey> Key::Priv() const { return priv; }

std::shared_ptr<const PublicKey> Key::Pub() const { return pub; }

void Key::cachePriv(std::shared_ptr<const PrivateKey> key) { priv = std::move(key); }

void Key::cachePub(std::shared_ptr<const PublicKey> key) { pub = std::move(key); }

}  // namespace signature
