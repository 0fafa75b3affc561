// The password line ahead of a dump: read piece by piece, byte for byte.
#include "rt/db_password.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nvx {
namespace {

TEST(PasswordFirstInputTest, YieldsThePasswordLineThenTheRestWhole) {
  std::string rest;
  // The loop stops at 204807 bytes and the next line makes it 204810, ten bytes past a 4 KiB
  // boundary, so copying in blocks has to end on a partial one.
  for (int i = 0; rest.size() < 200 * 1024 + 7; ++i) rest += static_cast<char>('a' + i % 26);
  // The explicit length 3 keeps the leading NUL; without it the literal would end there and add
  // nothing.
  rest += std::string("\0\xff\n", 3);
  // An empty password must still yield its newline.
  for (const std::string& password : {std::string(), std::string("p w'\"$x\\")}) {
    std::istringstream source(rest);
    PasswordFirstInput input(password, source);
    std::ostringstream got;
    got << input.rdbuf();
    EXPECT_EQ(got.str(), password + "\n" + rest);
  }
}

TEST(PasswordFirstInputTest, EmptyRestGivesOnlyThePasswordLine) {
  std::istringstream source("");
  PasswordFirstInput input("secret", source);
  std::string line;
  ASSERT_TRUE(std::getline(input, line));
  EXPECT_EQ(line, "secret");
  EXPECT_EQ(input.get(), std::char_traits<char>::eof());
}

TEST(CheckDbPasswordTest, RefusesLineBreaksOnly) {
  EXPECT_TRUE(CheckDbPassword(""));
  EXPECT_TRUE(CheckDbPassword("a b'c\"$`\\"));
  EXPECT_FALSE(CheckDbPassword("a\nb"));
  EXPECT_FALSE(CheckDbPassword("a\rb"));
}

}  // namespace
}  // namespace nvx
