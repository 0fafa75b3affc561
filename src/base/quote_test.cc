/*
 * Checks Quote and QuoteList against exact strings, covering short escapes, numeric escapes, bytes
 * that do not decode and the empty list.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace nvx {
namespace {

TEST(QuoteTest, EscapesLikeMessagesShowTexts) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\tnl\n"), "\"tab\\tnl\\n\"");
  // The explicit length of 5 keeps the zero byte and the x behind it; a plain literal would end at
  // the zero.
  EXPECT_EQ(Quote(std::string("nul\0x", 5)), "\"nul\\x00x\"");
  EXPECT_EQ(Quote("\x7f"), "\"\\x7f\"");
  EXPECT_EQ(Quote("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
  EXPECT_EQ(Quote("\xC0\x80"), "\"\\xc0\\x80\"");  // overlong form
  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(QuoteList({"a", "b c"}), "[\"a\" \"b c\"]");
}

}  // namespace
}  // namespace nvx
