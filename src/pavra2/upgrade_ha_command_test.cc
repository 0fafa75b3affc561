// upgrade-ha's options as the tool parses them: the usage text on a help
// request and on a bad option, and the passwords kept out of the process's
// argument list.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pavra2/app.h"
#include "pavra2/argv_secrets.h"

namespace nvx::pavra2 {
namespace {

// The options are listed by name, not in the order the command declares them. The tests compare
// this text as a whole, so a new option or a reworded description has to be entered here too.
const char kUsage[] =
    "usage: pavra2 upgrade-ha [ option ]\n"
    "\n"
    "Upgrade HA suites.\n"
    "  -datalink string\n"
    "    \tDatalink device name (optional)\n"
    "  -dbpass string\n"
    "    \tDatabase root password (optional).\n"
    "  -gencfg\n"
    "    \tRe-generate database config\n"
    "  -peerpass string\n"
    "    \tSSH password for peer node (optional)\n"
    "  -securemode\n"
    "    \tDeprecated; existing Keepalived security configuration is preserved\n";

TEST(UpgradeHaCommandTest, HelpAndBadOptionsPrintTheUsageAndEndWithStatusOne) {
  struct Case {
    std::vector<std::string> argv;
    std::string err_before_usage;
  };
  // A help request has no line before the usage, while a bad option has one naming the problem. In
  // the last case -datalink is the final word, so no value is left for it.
  const Case cases[] = {
      {{"pavra2", "upgrade-ha", "-h"}, ""},
      {{"pavra2", "upgrade-ha", "--help"}, ""},
      {{"pavra2", "upgrade-ha", "-dblink", "eth1"},
       "flag provided but not defined: -dblink\n"},
      {{"pavra2", "upgrade-ha", "-datalink"}, "flag needs an argument: -datalink\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::ostringstream out, err;
    GlobalOpt opt;
    opt.out = &out;
    opt.err = &err;
    // Asking for help ends with 1, the same as a mistake, and the usage goes to the error stream
    // in both cases.
    EXPECT_EQ(pavra2::Run(c.argv, opt), 1);
    EXPECT_EQ(err.str(), c.err_before_usage + kUsage);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(UpgradeHaCommandTest, PasswordsAreBlankedInTheArgumentList) {
  std::vector<std::string> words = {"pavra2",   "upgrade-ha", "-peerpass", "ssh-pw",
                                    "-dbpass=r00t", "-datalink", "eth1", "-gencfg"};
  std::vector<char*> argv;
  // The pointers lead into the strings themselves, so whatever is overwritten through argv shows
  // up in words.
  for (std::string& w : words) argv.push_back(w.data());
  HideSecretArguments(static_cast<int>(argv.size()), argv.data());
  // Each password character becomes one x, six in the first and four in the second, so the lengths
  // stay as they were. Both spellings are covered, the value as its own word and the value after
  // an equals sign.
  EXPECT_EQ(words, (std::vector<std::string>{"pavra2", "upgrade-ha", "-peerpass", "xxxxxx",
                                             "-dbpass=xxxx", "-datalink", "eth1", "-gencfg"}));
}

}  // namespace
}  // namespace nvx::pavra2
