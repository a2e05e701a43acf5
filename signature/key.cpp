#include "signature/key.h"

namespace signature {

KeyRegistry registry;

std::shared_ptr<const PrivateKey> Key::Priv() const {
  std::shared_lock lock(mu);
  return priv;
}

std::shared_ptr<const PublicKey> Key::Pub() const {
  std::shared_lock lock(mu);
  return pub;
}

void Key::cachePriv(std::shared_ptr<const PrivateKey> key) {
  std::unique_lock lock(mu);
  priv = std::move(key);
}

void Key::cachePub(std::shared_ptr<const PublicKey> key) {
  std::unique_lock lock(mu);
  pub = std::move(key);
}

}  // namespace signature
