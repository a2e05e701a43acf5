#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "signature/rsa.h"

namespace signature {

/// A named RSA key pair, locked by its holders, never by its own methods:
/// - Priv and Pub read the record: the caller holds `mu` at least shared.
/// - cachePriv and cachePub change it: the caller holds `mu` exclusively.
/// - Name needs no lock, because a key's name never changes once the record is made.
/// Several calls may share one lock, so that a holder sees or makes one consistent state.
/// A record that no other thread can reach yet (or any more) needs no lock.
class Key {
 public:
  explicit Key(std::string keyName) : name(std::move(keyName)) {}

  mutable std::shared_mutex mu;
  std::string name;
  std::shared_ptr<const PrivateKey> priv;
  std::shared_ptr<const PublicKey> pub;

  const std::string& Name() const { return name; }

  /// The private key, or none when the record holds none.
  std::shared_ptr<const PrivateKey> Priv() const;

  /// The public key: the one held on its own, else none. A private key's public half is not
  /// handed out here, so that what is returned is exactly what was cached.
  std::shared_ptr<const PublicKey> Pub() const;

  /// Holds `key` as this record's private key, replacing any before it.
  void cachePriv(std::shared_ptr<const PrivateKey> key);

  /// Holds `key` as this record's public key, replacing any before it.
  void cachePub(std::shared_ptr<const PublicKey> key);
};

/// Keys by name, for the holders of keys. Starts empty; key generation neither reads nor fills
/// it.
struct KeyRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Key>> store;
};

/// The package's one registry.
extern KeyRegistry registry;

}  // namespace signature
