#include "signature/key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using signature::Key;
using signature::PrivateKey;
using signature::PublicKey;

std::shared_ptr<const PrivateKey> SomePrivateKey(std::uint64_t n) {
  auto key = std::make_shared<PrivateKey>();
  key->pub.n = signature::BigNum::FromWord(n);
  return key;
}

std::shared_ptr<const PublicKey> SomePublicKey(std::uint64_t n) {
  auto key = std::make_shared<PublicKey>();
  key->n = signature::BigNum::FromWord(n);
  return key;
}

TEST(Key, NewRecordHasItsNameAndNoKeys) {
  const Key key("deploy");
  EXPECT_EQ(key.Name(), "deploy");
  EXPECT_EQ(key.Priv(), nullptr);
  EXPECT_EQ(key.Pub(), nullptr);
}

TEST(Key, ReturnsExactlyWhatWasCached) {
  Key key("deploy");
  const auto priv = SomePrivateKey(3233);
  key.cachePriv(priv);
  EXPECT_EQ(key.Priv(), priv);
  EXPECT_EQ(key.Pub(), nullptr) << "the private key's public half must not be handed out";

  const auto pub = SomePublicKey(3233);
  key.cachePub(pub);
  EXPECT_EQ(key.Pub(), pub);
  EXPECT_EQ(key.Priv(), priv);

  const auto newer = SomePublicKey(3599);
  key.cachePub(newer);
  EXPECT_EQ(key.Pub(), newer);
  key.cachePriv(nullptr);
  EXPECT_EQ(key.Priv(), nullptr);
  EXPECT_EQ(key.Name(), "deploy");
}

// Every method under the lock its caller must hold: none of them takes `mu` again.
TEST(Key, MethodsRunUnderTheHoldersLock) {
  Key key("deploy");
  const auto priv = SomePrivateKey(3233);
  const auto pub = SomePublicKey(3233);
  {
    const std::unique_lock write(key.mu);
    key.cachePriv(priv);
    key.cachePub(pub);
    EXPECT_EQ(key.Priv(), priv);
    EXPECT_EQ(key.Pub(), pub);
    EXPECT_EQ(key.Name(), "deploy");
  }
  {
    const std::shared_lock read(key.mu);
    EXPECT_EQ(key.Priv(), priv);
    EXPECT_EQ(key.Pub(), pub);
    EXPECT_EQ(key.Name(), "deploy");
  }
  // The lock is free again: a method that had kept or taken it would block here.
  EXPECT_TRUE(key.mu.try_lock());
  key.mu.unlock();
}

// Readers racing a writer, each locking as a holder does, see either no key or one of those
// written, never a torn pointer. Under ThreadSanitizer a holder that skips its lock fails here.
TEST(Key, ReadersRaceAWriter) {
  Key key("shared");
  const std::vector<std::shared_ptr<const PublicKey>> pubs = {SomePublicKey(1), SomePublicKey(2)};
  const std::vector<std::shared_ptr<const PrivateKey>> privs = {SomePrivateKey(1),
                                                                SomePrivateKey(2)};
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int read = 0; read < 20000; ++read) {
        std::shared_ptr<const PublicKey> pub;
        std::shared_ptr<const PrivateKey> priv;
        {
          const std::shared_lock lock(key.mu);
          pub = key.Pub();
          priv = key.Priv();
        }
        if (pub != nullptr && pub != pubs[0] && pub != pubs[1]) ++bad;
        if (priv != nullptr && priv != privs[0] && priv != privs[1]) ++bad;
        if (key.Name() != "shared") ++bad;
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    const std::unique_lock lock(key.mu);
    key.cachePub(pubs[round % 2]);
    key.cachePriv(privs[round % 2]);
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(key.Pub(), pubs[1]);
  EXPECT_EQ(key.Priv(), privs[1]);
}

TEST(KeyRegistry, StartsEmpty) {
  const std::lock_guard lock(signature::registry.mu);
  EXPECT_TRUE(signature::registry.store.empty());
}

}  // namespace
