// The digest that tells the instruction file as read from another version of it: XXH64 with seed 0, the same on
// every machine and in every build, whatever the pieces the bytes come in.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/ContentDigest.h"

namespace quiven {
namespace {

TEST(ContentDigest, IsXxh64WithSeedZero) {
  // Published values of the algorithm: no byte, one, three, and a text past one stripe of 32 bytes.
  struct Case {
    std::string Bytes;
    std::uint64_t Hash;
  };
  const Case cases[] = {
      {"", 0xEF46DB3751D8E999ULL},
      {"a", 0xD24EC4F1A98C6E5BULL},
      {"abc", 0x44BC2CF5AD770999ULL},
      {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(DigestOf(c.Bytes).Hash, c.Hash);
    EXPECT_EQ(DigestOf(c.Bytes).Size, c.Bytes.size());
  }
}

TEST(ContentDigest, PiecesSplitAnywhereGiveTheDigestOfTheWhole) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  const ContentDigest whole = DigestOf(bytes);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                                  std::size_t{64}, std::size_t{299}}) {
    SCOPED_TRACE(piece);
    ContentDigester digester;
    for (std::size_t at = 0; at < bytes.size(); at += piece) digester.Add(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(digester.Result(), whole);
  }
  // One byte changed, at either end or in the middle of a stripe, is another file.
  for (const std::size_t at : {std::size_t{0}, std::size_t{150}, std::size_t{299}}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    EXPECT_NE(DigestOf(changed), whole) << at;
  }
}

}  // namespace
}  // namespace quiven
