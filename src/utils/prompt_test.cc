/*
 * Feeds scripted input to the prompt and compares both the answer and the full output, where
 * repeated prompts show how often it asked.
 */
#include "utils/prompt.h"

#include <sstream>

#include <gtest/gtest.h>

namespace nvx {
namespace {

TEST(YesOrNoTest, Answers) {
  struct Case {
    std::string input;
    // Opposite to the wanted answer wherever a word decides, so wrongly falling back to the
    // default fails the case.
    bool default_answer;
    bool want;
    int prompts;
  } cases[] = {
      {"YES\n", false, true, 1},
      {"y\n", false, true, 1},
      {"No\n", true, false, 1},
      {"n", true, false, 1},
      {"  yes  \n", false, true, 1},
      {"maybe\nyes\n", false, true, 2},
      {"maybe\nperhaps\nN\n", true, false, 3},
      {"\n", true, true, 1},
      {"\n", false, false, 1},
      {"   \n", true, true, 1},
      {"", true, true, 1},
      {"yes please\n", false, false, 1},
      {"maybe\n", true, true, 2},  // asks again, then end of input
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(YesOrNo("Proceed? [yes/No]: ", c.default_answer, in, out), c.want) << c.input;
    std::string expected;
    for (int i = 0; i < c.prompts; ++i) expected += "Proceed? [yes/No]: ";
    EXPECT_EQ(out.str(), expected) << c.input;
  }
}

}  // namespace
}  // namespace nvx
