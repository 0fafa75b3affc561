/*
 * Renders small templates through both RenderTemplate overloads and compares the whole output,
 * line ends included. The cases cover raw substitution, sections used as conditions, tags alone on
 * their line, lists and syntax errors.
 */
#include "base/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nvx {
namespace {

using ::testing::StartsWith;

TEST(TemplateTest, SubstitutesValuesWithoutEscaping) {
  // The value holds characters that HTML escaping would change, so this fails if the custom escape
  // is not in effect.
  Result<std::string> r = RenderTemplate(
      "script", "mysql -e \"{{sql}}\" > {{out}}\n",
      std::map<std::string, std::string>{{"sql", "select '<a>' & \"b\""}, {"out", "/tmp/x"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "mysql -e \"select '<a>' & \"b\"\" > /tmp/x\n");
}

TEST(TemplateTest, SectionsAreConditions) {
  // The same name opens a normal and an inverted section, so exactly one of the two bodies is
  // expected in each rendering.
  const std::string text =
      "#!/bin/bash\n"
      "{{#datalink}}\n"
      "ping -c 1 {{datalink}}\n"
      "{{/datalink}}\n"
      "{{^datalink}}\n"
      "echo no data link\n"
      "{{/datalink}}\n"
      "exit 0\n";
  auto with = RenderTemplate("check", text, std::map<std::string, std::string>{{"datalink", "198.51.100.2"}});
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(*with, "#!/bin/bash\nping -c 1 198.51.100.2\nexit 0\n");

  // An empty text counts as unset.
  auto empty = RenderTemplate("check", text, std::map<std::string, std::string>{{"datalink", ""}});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "#!/bin/bash\necho no data link\nexit 0\n");

  // Uses the overload that takes mustache data, where the flag is a real false and not an empty
  // text turned into one.
  kainjow::mustache::data flags;
  flags.set("datalink", false);
  auto off = RenderTemplate("check", text, flags);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(*off, "#!/bin/bash\necho no data link\nexit 0\n");
}

TEST(TemplateTest, StandaloneTagLinesLeaveNoTraceAndBlankLinesStay) {
  // Mixes indented tag lines, a blank line inside the outer section, another after it, and an
  // inline section. The text ends without a line end, so the last tag's marker has no newline to
  // take along.
  const std::string text =
      "{{! a comment line }}\n"
      "start\n"
      "  {{#outer}}\n"
      "\n"
      "  outer {{outer}}\n"
      "    {{#inner}}\n"
      "    inner\n"
      "    {{/inner}}\n"
      "  {{/outer}}\n"
      "\n"
      "keep {{#inner}}inline{{/inner}} end\n"
      "{{#inner}}\n"
      "last\n"
      "{{/inner}}";
  // With inner empty, "keep  end" has two blanks, because an inline tag shares its line with other
  // text and only the section body goes. With outer empty, the blank line inside it goes too,
  // while the one after it stays.
  struct Case {
    std::string outer, inner, want;
  } cases[] = {
      {"o", "i", "start\n\n  outer o\n    inner\n\nkeep inline end\nlast\n"},
      {"o", "", "start\n\n  outer o\n\nkeep  end\n"},
      {"", "i", "start\n\nkeep inline end\nlast\n"},
      {"", "", "start\n\nkeep  end\n"},
  };
  for (const Case& c : cases) {
    auto r = RenderTemplate("t", text,
                            std::map<std::string, std::string>{{"outer", c.outer}, {"inner", c.inner}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << "outer=" << c.outer << " inner=" << c.inner;
  }
}

TEST(TemplateTest, ListSectionsRepeat) {
  // The body is rendered once per element, and each element supplies its own ip. The tag lines
  // must leave no blank lines between the repeats.
  kainjow::mustache::data peers{kainjow::mustache::data::type::list};
  for (const char* ip : {"198.51.100.1", "198.51.100.2"}) {
    kainjow::mustache::data peer;
    peer.set("ip", ip);
    peers.push_back(peer);
  }
  kainjow::mustache::data data;
  data.set("peers", peers);
  auto r = RenderTemplate("conf", "unicast_peer {\n{{#peers}}\n  {{ip}}\n{{/peers}}\n}\n", data);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "unicast_peer {\n  198.51.100.1\n  198.51.100.2\n}\n");
}

TEST(TemplateTest, SyntaxErrorsNameTheTemplate) {
  const std::map<std::string, std::string> none;
  // In order: a section left open, a tag left open, and a closing tag without a section.
  for (const std::string text : {"echo {{#open}} never closed", "echo {{unclosed", "{{/stray}}"}) {
    Result<std::string> r = RenderTemplate("script", text, none);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().message(), StartsWith("template: script: ")) << text;
    // Some text must follow the prefix, so an empty library message would fail here.
    EXPECT_GT(r.error().message().size(), std::string("template: script: ").size());
  }
}

}  // namespace
}  // namespace nvx
