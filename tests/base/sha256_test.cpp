#include "base/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace spindrake::base {
namespace {

TEST(SHA256Hex, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex("The quick brown fox jumps over the lazy dog"),
            "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  // Bytes after a NUL count.
  EXPECT_NE(SHA256Hex(std::string("a\0b", 3)), SHA256Hex("a"));
}

// Pieces of any size give the one-shot digest; a finished stream starts over,
// and a moved one carries on.
TEST(SHA256Stream, PiecesGiveTheWholeDigest) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, text.size()}) {
    SHA256Stream s;
    for (std::size_t i = 0; i < text.size(); i += piece) {
      s.Update(std::string_view(text).substr(i, piece));
    }
    EXPECT_EQ(s.Hex(), SHA256Hex(text)) << piece;
    EXPECT_EQ(s.Hex(), SHA256Hex(""));
  }
  SHA256Stream a;
  a.Update("ab");
  SHA256Stream b = std::move(a);
  b.Update("c");
  EXPECT_EQ(b.Hex(), SHA256Hex("abc"));
}

}  // namespace
}  // namespace spindrake::base
