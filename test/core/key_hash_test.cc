/*
 * Pins keyHash to exact values for short keys and checks that high bytes and embedded NULs affect
 * the result.
 */
#include "core/key_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace ratewarden {
namespace {

TEST(KeyHash, GivesTheWorkedValues) {
  EXPECT_EQ(keyHash("abc"), 0x4a443219u);
  EXPECT_EQ(keyHash("abcd"), 0x91ab92d5u);  // four bytes take the short path
  EXPECT_EQ(keyHash("abcde"), 0x6940584du);
  EXPECT_EQ(keyHash("hello world"), 0x4f4bd597u);
}

TEST(KeyHash, ReadsBytesAsUnsignedAndHashesEmbeddedNuls) {
  // The explicit length keeps the bytes after the NUL, which a plain literal would lose.
  const std::string withNul("a\0b", 3);
  EXPECT_NE(keyHash(withNul), keyHash("a"));
  EXPECT_NE(keyHash(std::string("\xff\xfe", 2)), keyHash(std::string("\x7f\x7e", 2)));
  EXPECT_NE(keyHash(std::string("abcdefgh\0", 9)), keyHash("abcdefgh"));
}

}  // namespace
}  // namespace ratewarden
