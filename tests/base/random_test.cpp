/*
 * Checks random hex strings for length, alphabet and repeats, and a large random buffer for being
 * filled.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace spindrake::base {
namespace {

// Each byte gives two digits, so 16 bytes make 32. Asking for zero bytes succeeds with an empty
// string.
TEST(RandomHex, LowerCaseHexOfTheAskedLengthAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto hex = RandomHex(16);
    ASSERT_TRUE(hex.has_value()) << hex.error().message();
    ASSERT_EQ(hex->size(), 32u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    EXPECT_TRUE(seen.insert(*hex).second) << "repeated " << *hex;
  }
  auto empty = RandomHex(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(FillRandom, FillsLargeBuffers) {
  std::vector<unsigned char> buf(1 << 20, 0);
  ASSERT_TRUE(FillRandom(buf).has_value());
  // A megabyte of zeros left over would mean the buffer was not filled.
  size_t zeros = std::count(buf.begin(), buf.end(), 0);
  // Random bytes are zero about once in 256, some 4096 times here. The limit of 8192 leaves ample
  // room for chance.
  EXPECT_LT(zeros, buf.size() / 128);
}

}  // namespace
}  // namespace spindrake::base
