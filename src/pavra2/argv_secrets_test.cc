/*
 * Feeds whole command lines to the blanking function and compares each word afterwards, so that
 * both a missed secret and a wrongly changed word show up.
 */
#include "pavra2/argv_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nvx::pavra2 {
namespace {

// The pointers lead into the strings of `words` itself, so the overwriting is visible in the
// returned vector. `words` is a copy, which leaves the case's input intact, and it must not grow
// once the pointers are taken.
std::vector<std::string> Hidden(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  HideSecretArguments(static_cast<int>(argv.size()), argv.data());
  return words;
}

TEST(HideSecretArgumentsTest, PasswordsAreBlankedEverythingElseKept) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Lengths are kept: a password of seven characters becomes seven 'x'. The last option of a line
  // may lack its value, and words after "--" stay as they are.
  const Case cases[] = {
      {{"pavra2", "install-ha", "-db-root-pw", "s3cr'et", "-vip", "10.0.0.9"},
       {"pavra2", "install-ha", "-db-root-pw", "xxxxxxx", "-vip", "10.0.0.9"}},
      {{"pavra2", "install-ha", "--db-root-pw=pw"}, {"pavra2", "install-ha", "--db-root-pw=xx"}},
      {{"pavra2", "install-ha", "-slave", "nvxadmin:p@ss:w@[fd00::2]:22"},
       {"pavra2", "install-ha", "-slave", "nvxadmin:xxxxxx@[fd00::2]:22"}},
      {{"pavra2", "install-ha", "-slave=root@10.0.0.2"},
       {"pavra2", "install-ha", "-slave=root@10.0.0.2"}},
      {{"pavra2", "install-ha", "-vip", "-db-root-pw"}, {"pavra2", "install-ha", "-vip", "-db-root-pw"}},
      {{"pavra2", "db-sync", "-p", "root-pw", "-peerpass=ssh-pw", "-s", "3"},
       {"pavra2", "db-sync", "-p", "xxxxxxx", "-peerpass=xxxxxx", "-s", "3"}},
      {{"pavra2", "upgrade-mn", "-peerpass", "ssh-pw", "-db-root-pw=pw", "/root/i.bin"},
       {"pavra2", "upgrade-mn", "-peerpass", "xxxxxx", "-db-root-pw=xx", "/root/i.bin"}},
      {{"pavra2", "status", "-p", "kept"}, {"pavra2", "status", "-p", "kept"}},
      {{"pavra2", "install-ha", "--", "-db-root-pw", "kept"},
       {"pavra2", "install-ha", "--", "-db-root-pw", "kept"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Hidden(c.in), c.out) << c.in.back();
}

}  // namespace
}  // namespace nvx::pavra2
