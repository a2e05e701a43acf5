#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/random_internal.h"
#include "tests/support/test_cpus.h"

namespace platform::random {
namespace {

TEST(RandomFill, FillsWholeBuffersThatDiffer) {
  std::vector<std::uint8_t> a(4096), b(4096);
  ASSERT_TRUE(Fill(a));
  ASSERT_TRUE(Fill(b));
  EXPECT_NE(a, b);
  // A buffer left zero at its end would show a short read taken for a full one.
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 64, a.end()), std::vector<std::uint8_t>(64));
  EXPECT_TRUE(Fill(std::span<std::uint8_t>())) << "an empty request needs no read";
}

// Requests are served from blocks of kBlockSize: ones that end inside a block, cross into the
// next or span several must all come back whole, and never repeat what an earlier one got.
TEST(RandomFill, ServesRequestsAcrossBlocks) {
  std::vector<std::vector<std::uint8_t>> got;
  for (std::size_t size : {std::size_t{1}, std::size_t{127}, kBlockSize - 1, kBlockSize + 1,
                           std::size_t{128}, 3 * kBlockSize + 5}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> out(size);
    ASSERT_TRUE(Fill(out));
    if (size >= 64) {
      EXPECT_NE(std::vector<std::uint8_t>(out.end() - 32, out.end()), std::vector<std::uint8_t>(32))
          << "the end of the request was left unfilled";
    }
    got.push_back(std::move(out));
  }
  // No 16 bytes handed out twice: a block served again, or a part of one, would show.
  std::set<std::vector<std::uint8_t>> pieces;
  std::size_t count = 0;
  for (const auto& out : got) {
    for (std::size_t at = 0; at + 16 <= out.size(); at += 16, ++count) {
      pieces.emplace(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at) + 16);
    }
  }
  EXPECT_EQ(pieces.size(), count);
}

class RandomFillThreads : public testing::Test {};

// Threads that draw at once, in pieces of the size of a test base's top digits, across a few
// hundred blocks: each piece is whole, and none is handed to two threads or twice to one.
TEST_F_CPUS(4, RandomFillThreads, NoPieceGoesOutTwice) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 20000;
  using Piece = std::array<std::uint8_t, 16>;
  std::vector<std::vector<Piece>> got(kThreads, std::vector<Piece>(kDraws));
  std::atomic<int> failures = 0;
  std::atomic<int> waiting = kThreads;
  {
    std::vector<std::thread> threads;
    for (auto& pieces : got) {
      threads.emplace_back([&] {
        // All start together, so that their draws overlap from the first.
        --waiting;
        while (waiting > 0) std::this_thread::yield();
        for (Piece& piece : pieces) {
          if (!Fill(piece)) ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(failures, 0);
  std::vector<Piece> all;
  for (const auto& pieces : got) all.insert(all.end(), pieces.begin(), pieces.end());
  std::sort(all.begin(), all.end());
  const auto twice = std::adjacent_find(all.begin(), all.end());
  EXPECT_EQ(twice, all.end()) << "a piece went out twice";
  EXPECT_EQ(std::count(all.begin(), all.end(), Piece{}), 0) << "a wiped piece went out";
}

}  // namespace
}  // namespace platform::random
