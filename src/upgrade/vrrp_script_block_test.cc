/*
 * Checks ReplaceVrrpScript from outside, through two tables of configuration texts and one round
 * trip. The splice table compares the whole result, so a byte lost or added anywhere in the text
 * fails the test. The refusal table expects an error and compares its full message, which also
 * shows which stage of the parser gave up. The finder and its helpers are reached only through
 * that one function.
 */
#include "upgrade/vrrp_script_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fixtures/keepalived_conf.h"

namespace nvx {
namespace {

// Differs from the blocks in the hand-written cases, so a result that kept the old block would not
// match, and ends with a line feed to stand in for the one removed with the old block.
const std::string kNewBlock = "vrrp_script nimvex {\n\tscript \"NEW\"\n}\n";

struct SpliceCase {
  // Becomes part of the test's name through the lambda at the end of the table, so it must be
  // unique there and made of characters googletest accepts in a name.
  const char* name;
  std::string conf;
  // The whole expected result: every byte outside the block as it was.
  std::string want;
};

class ReplaceVrrpScriptTest : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(ReplaceVrrpScriptTest, KeepsEveryByteOutsideTheBlock) {
  const SpliceCase& c = GetParam();
  Result<std::string> got = ReplaceVrrpScript(c.conf, kNewBlock);
  // Must come before the dereference below, as there is no text to compare after an error; the
  // message is read only when the check fails.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

// Text before the block in the generated configuration. The DualStack case uses it as well, so
// both fixtures must agree up to the header.
std::string GeneratedPrefix() {
  std::string conf = testing::KeepalivedConf();
  return conf.substr(0, conf.find("vrrp_script nimvex"));
}
std::string GeneratedSuffix() {
  std::string conf = testing::KeepalivedConf();
  // The search text is 10 characters long, counting the tab and both line feeds, so adding 10
  // lands just past the block's closing line. It relies on "rise 1" being the last setting in the
  // block.
  return conf.substr(conf.find("\trise 1\n}\n") + 10);
}

// In IndentedWithTrailingComment the removed range starts at offset 6, right after "a {\n}\n", so
// the indentation goes too, and the brace in the trailing comment is not counted. In
// TextAfterBrace the blank after the closing brace is removed, which leaves vrrp_instance at the
// start of a line. LastLineWithoutLineFeed has its range end at the end of the text, and the
// result gains the line feed of the new block.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReplaceVrrpScriptTest,
    ::testing::Values(
        SpliceCase{"Generated", testing::KeepalivedConf(),
                   GeneratedPrefix() + kNewBlock + GeneratedSuffix()},
        SpliceCase{"DualStack", testing::DualStackKeepalivedConf(),
                   GeneratedPrefix() + kNewBlock +
                       testing::DualStackKeepalivedConf().substr(
                           testing::DualStackKeepalivedConf().find("\trise 1\n}\n") + 10)},
        // Indentation belongs to the header line; the comment and line end
        // after the brace go with the block.
        SpliceCase{"IndentedWithTrailingComment",
                   "a {\n}\n  \tvrrp_script nimvex{ # check\n  x 1\n}  # end { of check\nb 2\n",
                   "a {\n}\n" + kNewBlock + "b 2\n"},
        // Text after the closing brace on its line stays outside.
        SpliceCase{"TextAfterBrace", "vrrp_script nimvex {\n x 1\n} vrrp_instance v {\n}\n",
                   kNewBlock + "vrrp_instance v {\n}\n"},
        // Braces in quotes and comments do not count, also "}" in a quoted
        // command and an escaped quote inside quotes.
        SpliceCase{"BracesInQuotesAndComments",
                   "# vrrp_script nimvex {\n"
                   "vrrp_script nimvex {\n"
                   "\tscript \"/bin/sh -c 'f() { echo \\\"}\\\"; }; f'\"\n"
                   "\t# }\n"
                   "\tscript '}\\'}'\n"
                   "}\n"
                   "tail \"{\" # {\n",
                   "# vrrp_script nimvex {\n" + kNewBlock + "tail \"{\" # {\n"},
        // Similar names and nested declarations are no headers.
        SpliceCase{"OtherNamesAndNested",
                   "vrrp_script nimvex_old {\n}\n"
                   "vrrp_instance nimvex {\n vrrp_script nimvex {\n }\n}\n"
                   "vrrp_scriptnimvex {\n}\n"
                   "vrrp_script nimvex {\n}\n"
                   "vrrp_script nimvex2 {\n}\n",
                   "vrrp_script nimvex_old {\n}\n"
                   "vrrp_instance nimvex {\n vrrp_script nimvex {\n }\n}\n"
                   "vrrp_scriptnimvex {\n}\n" +
                       kNewBlock + "vrrp_script nimvex2 {\n}\n"},
        SpliceCase{"CrLfLines", "g {\r\n}\r\nvrrp_script nimvex {\r\n x 1\r\n}\r\nh\r\n",
                   "g {\r\n}\r\n" + kNewBlock + "h\r\n"},
        SpliceCase{"LastLineWithoutLineFeed", "g 1\nvrrp_script nimvex { x 1 }",
                   "g 1\n" + kNewBlock}),
    [](const ::testing::TestParamInfo<SpliceCase>& param) { return param.param.name; });

// Cuts the existing block out of the fixture and puts it back. The slice starts at the keyword
// while the replaced range starts at the line, so equality also needs that header to have no
// indentation.
TEST(ReplaceVrrpScriptTest, SameBlockGivesTheSameText) {
  const std::string conf = testing::DualStackKeepalivedConf();
  const size_t start = conf.find("vrrp_script nimvex");
  const size_t end = conf.find("\trise 1\n}\n") + 10;
  Result<std::string> got = ReplaceVrrpScript(conf, conf.substr(start, end - start));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, conf);
}

struct RefusalCase {
  const char* name;
  std::string conf;
  // Compared for equality, so rewording a message in the parser means changing it here too.
  std::string error;
};

class ReplaceVrrpScriptRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReplaceVrrpScriptRefusalTest, Refuses) {
  const RefusalCase& c = GetParam();
  Result<std::string> got = ReplaceVrrpScript(c.conf, kNewBlock);
  // The unwanted result is printed only on failure, when `got` does hold a text.
  ASSERT_FALSE(got) << "spliced into:\n" << *got;
  EXPECT_EQ(got.error().message(), c.error);
}

// UnclosedElsewhere runs through depths 1, 2 and 1 after its complete block, hence "1 unclosed
// block(s)". StrayClosingBrace falls from 0 to -1 on its third line, so a good block earlier in
// the text does not save it. OnlyInComment is empty once the comment is cut off, and OnlyNested
// meets its header at depth 1; both end as not found.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReplaceVrrpScriptRefusalTest,
    ::testing::Values(
        RefusalCase{"Missing", "vrrp_instance nimvex {\n}\n", "vrrp_script nimvex block not found"},
        RefusalCase{"OnlyNested", "x {\n vrrp_script nimvex {\n }\n}\n",
                    "vrrp_script nimvex block not found"},
        RefusalCase{"OnlyInComment", "#vrrp_script nimvex {\n#}\n",
                    "vrrp_script nimvex block not found"},
        RefusalCase{"Two", "vrrp_script nimvex {\n}\nvrrp_script nimvex {\n}\n",
                    "found 2 vrrp_script nimvex blocks"},
        RefusalCase{"BraceOnNextLine", "vrrp_script nimvex\n{\n}\n",
                    "vrrp_script nimvex declaration has no opening brace"},
        RefusalCase{"OtherTextAfterName", "vrrp_script nimvex x {\n}\n",
                    "vrrp_script nimvex declaration has no opening brace"},
        RefusalCase{"BlockNeverClosed", "a {\n}\nvrrp_script nimvex {\n x 1\n",
                    "vrrp_script nimvex block has no closing brace"},
        RefusalCase{"UnclosedElsewhere", "vrrp_script nimvex {\n}\nvrrp_instance v {\n x {\n}\n",
                    "keepalived config has 1 unclosed block(s)"},
        RefusalCase{"StrayClosingBrace", "vrrp_script nimvex {\n}\n}\nvrrp_instance v {\n}\n",
                    "unexpected closing brace in keepalived config"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

}  // namespace
}  // namespace nvx
