#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/random_internal.h"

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

}  // namespace
}  // namespace platform::random
