#include "rt/basic_credential.h"

#include <gtest/gtest.h>

#include <string>

#include "base/system.h"

namespace nvx {
namespace {

TEST(PasswordShellLiteralTest, EmptyPasswordIsTwoQuotes) { EXPECT_EQ(PasswordShellLiteral(""), "''"); }

TEST(PasswordShellLiteralTest, InnerQuoteIsClosedEscapedAndReopened) {
  EXPECT_EQ(PasswordShellLiteral("it's"), "'it'\\''s'");
}

// The literal goes into a script unquoted after MYSQL_PASS=, exactly as the
// generated scripts use it; bash must hand back the password unchanged.
TEST(PasswordShellLiteralTest, BashRestoresThePassword) {
  const std::string passwords[] = {
      "",
      "Kq7mZ2pX9sLw4vRt",
      "it's",
      "''",
      "two words  and\ttab",
      "$HOME and ${PATH} and $(touch /nonexistent-nvx) and `id`",
      "back\\slash\\",
      "double \"quoted\"",
      "all of 'them' \"at\" $once\\ !*?[a]~",
      "line\nbreak",
  };
  for (const std::string& password : passwords) {
    ExecRequest req;
    req.argv = {"bash", "-s"};
    req.stdin_data = "MYSQL_PASS=" + PasswordShellLiteral(password) + "\nprintf '%s' \"$MYSQL_PASS\"\n";
    ExecResult r = ProcessRunner().Run(req);
    ASSERT_FALSE(r.error) << r.error->message() << ": " << r.err;
    EXPECT_EQ(r.out, password) << "literal: " << PasswordShellLiteral(password);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace nvx
