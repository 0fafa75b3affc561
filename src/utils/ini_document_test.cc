/*
 * Checks a parse, edit and write round trip on a document with a repeated section, then the exact
 * messages of the three parse errors.
 */
#include "utils/ini_document.h"

#include <gtest/gtest.h>

namespace nvx {
namespace {

TEST(IniDocumentTest, KeysAreCompactedAndEverythingElseKept) {
  IniOptions options;
  options.allow_bare_keys = true;
  const std::string text =
      "!include /etc/base.cnf\n"
      "; leading comment\n"
      "[a]\n"
      "  x = 1 # stays with the value\n"
      "flag\n"
      "\n"
      "# about b\n"
      "[b]\n"
      "y=2\n"
      "[a]\n"
      "x=3\n";
  Result<IniDocument> doc = IniDocument::Parse(text, options);
  ASSERT_TRUE(doc);
  // The last line of a repeated key is the one that counts.
  EXPECT_EQ(doc->Get("a", "x"), "3");
  EXPECT_EQ(doc->Get("a", "flag"), "");
  EXPECT_TRUE(doc->IsBareKey("a", "flag"));
  EXPECT_EQ(doc->Get("b", "x"), std::nullopt);

  // Only the x under the second [a] becomes 4; the first keeps its 1. The new key also lands in
  // that second block, although [a] has keys further up.
  EXPECT_TRUE(doc->Set("a", "x", "4"));
  EXPECT_TRUE(doc->Set("a", "new", "5"));
  // An empty value is still written with its "=", unlike the bare "flag".
  EXPECT_TRUE(doc->Set("b", "z", ""));
  EXPECT_FALSE(doc->Set("c", "k", "v"));
  EXPECT_EQ(doc->Text(),
            "!include /etc/base.cnf\n"
            "; leading comment\n"
            "[a]\n"
            "x=1 # stays with the value\n"
            "flag\n"
            "\n"
            "# about b\n"
            "[b]\n"
            "y=2\n"
            "z=\n"
            "[a]\n"
            "x=4\n"
            "new=5\n");
}

TEST(IniDocumentTest, ParseErrors) {
  EXPECT_EQ(IniDocument::Parse("[a\n", {}).error().message(), "unclosed section header: [a");
  // Default options refuse bare keys, which is why this line fails here but "flag" parses above.
  EXPECT_EQ(IniDocument::Parse("[a]\nbare\n", {}).error().message(),
            "key-value delimiter not found: bare");
  EXPECT_EQ(IniDocument::Parse("[a]\n=v\n", {}).error().message(), "empty key name: =v");
}

}  // namespace
}  // namespace nvx
