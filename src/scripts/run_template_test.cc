/*
 * Checks rendering through RunTemplate: plain substitution, sections that follow a boolean or a
 * text, and a parse error that comes back in the Result and names the template.
 */
#include "scripts/run_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nvx {
namespace {

using ::testing::HasSubstr;

TEST(RunTemplateTest, FieldsGoInAsPlainText) {
  TemplateData data;
  // Quotes, an ampersand and angle brackets are what HTML escaping would alter.
  data.set("Password", "'a&b<c>\"d\"'");
  data.set("Timeout", std::to_string(27));
  Result<std::string> r = RunTemplate("t", "P={{Password}} T={{Timeout}}s\n", data);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "P='a&b<c>\"d\"' T=27s\n");
}

TEST(RunTemplateTest, SectionsFollowTheField) {
  const std::string text = "a\n{{#Secure}}\nauth\n{{/Secure}}\nb\n";
  TemplateData on;
  on.set("Secure", TemplateData(true));
  TemplateData off;
  off.set("Secure", TemplateData(false));
  // A line that holds only a section tag vanishes with its newline, so neither output has a blank
  // line.
  EXPECT_EQ(RunTemplate("t", text, on).value(), "a\nauth\nb\n");
  EXPECT_EQ(RunTemplate("t", text, off).value(), "a\nb\n");
}

TEST(RunTemplateTest, EmptyTextIsUnset) {
  // A section and its inverse on one field: exactly one of them renders.
  const std::string text = "x{{#Gateway}} -gw {{Gateway}}{{/Gateway}}{{^Gateway}} no gateway{{/Gateway}}\n";
  TemplateData with;
  with.set("Gateway", TemplateText("198.51.100.1"));
  TemplateData without;
  without.set("Gateway", TemplateText(""));
  EXPECT_EQ(RunTemplate("t", text, with).value(), "x -gw 198.51.100.1\n");
  EXPECT_EQ(RunTemplate("t", text, without).value(), "x no gateway\n");
}

TEST(RunTemplateTest, ParseErrorIsReturned) {
  Result<std::string> r = RunTemplate("service-check", "x {{#Open}} y\n", TemplateData());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("service-check"));
}

}  // namespace
}  // namespace nvx
