/*
 * Tests quoting and masking with tables of exact results, and also passes quoted values through a
 * real bash to show that the shell reads back the same bytes. The masking table covers repeated,
 * overlapping, empty and quote-bearing secrets.
 */
#include "base/shell.h"

#include <gtest/gtest.h>

#include "base/system.h"

namespace nvx {
namespace {

TEST(ShellQuoteTest, Table) {
  // In the row with two single quotes, each becomes the four characters '\'' and the outer pair
  // adds two, so the result has ten characters.
  struct Case {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$HOME `id` \"x\" \\n;|&", "'$HOME `id` \"x\" \\n;|&'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuote(c.value), c.quoted) << c.value;
}

TEST(ShellQuoteTest, ShellReadsBackTheExactValue) {
  const std::vector<std::string> values = {"", "it's", "a  b\tc\nd", "$(echo no)", "'\"'\\", "*"};
  for (const std::string& v : values) {
    ExecRequest req;
    // printf %s adds no line end, so the output can be compared with the value byte for byte.
    req.argv = {"bash", "-c", "printf %s " + ShellQuote(v)};
    ExecResult r = ProcessRunner().Run(req);
    // An absent error means that bash started and exited with status 0; without that the output
    // proves nothing.
    ASSERT_FALSE(r.error.has_value()) << v;
    EXPECT_EQ(r.out, v);
  }
}

TEST(ShellQuoteTest, JoinQuotesEachWord) {
  EXPECT_EQ(ShellJoin({"mysql", "-e", "select 1", ""}), "'mysql' '-e' 'select 1' ''");
  EXPECT_EQ(ShellJoin({}), "");
}

TEST(MaskPasswordTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string masked;
  } cases[] = {
      {"mysql -pS3cret -e 'x'", {"S3cret"}, "mysql -p****** -e 'x'"},
      {"S3cret and S3cret", {"S3cret"}, "****** and ******"},
      // The shell-quoted form of a secret with a quote in it.
      {"mysql -p'it'\\''s' -e x", {"it's"}, "mysql -p'******' -e x"},
      {"raw it's here", {"it's"}, "raw ****** here"},
      // A secret holding another one is hidden whole.
      {"pw=abcdef", {"abc", "abcdef"}, "pw=******"},
      {"nothing to hide", {""}, "nothing to hide"},
      {"two a1 b2", {"a1", "b2"}, "two ****** ******"},
      {"", {"x"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskPassword(c.text, c.secrets), c.masked) << c.text;
}

}  // namespace
}  // namespace nvx
