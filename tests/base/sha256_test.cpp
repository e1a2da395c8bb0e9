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

}  // namespace
}  // namespace spindrake::base
