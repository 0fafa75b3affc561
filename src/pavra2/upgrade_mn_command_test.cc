/*
 * Runs the upgrade-mn command against a temporary directory and checks how it refuses to go on, in
 * the order of its checks: log file, installer argument, HA environment. A test hands its words
 * and a log path to Command and looks at the returned error, while Log reads back what the command
 * wrote to its log file.
 */
#include "pavra2/upgrade_mn_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/exit_request.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"

namespace nvx::pavra2 {
namespace {

using ::testing::HasSubstr;

class UpgradeMnCommandTest : public ::testing::Test {
 protected:
  Status Command(const std::vector<std::string>& words, const std::string& log) {
    GlobalOpt opt;
    opt.out = &out_;
    opt.err = &err_;
    UpgradeMnSeams seams;  // nothing here gets past the first check
    return RunUpgradeMnCommand(opt, words, log, seams);
  }
  std::string Log() {
    std::ifstream in(tmp_.Join("pavra2.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The order of these members matters: fs_ is rooted in a directory under tmp_ and system_ points
  // at fs_, so they are built in this order and torn down in reverse.
  testing::TempDir tmp_;
  // No HA unit: the flow stops at its first check.
  testing::RootedFileSystem fs_{tmp_.Join("root")};
  ScopedSystem system_{{nullptr, &fs_, nullptr, nullptr}};
  std::ostringstream out_, err_;
};

TEST_F(UpgradeMnCommandTest, ALogFileThatCannotOpenEndsItBeforeTheOptions) {
  Status st = Command({"-no-such-option"}, tmp_.Join("missing/pavra2.log"));
  ASSERT_FALSE(st);
  EXPECT_EQ(RequestedExitStatus(st.error()), 1);
  EXPECT_EQ(err_.str(), "") << "the options were not read";
}

TEST_F(UpgradeMnCommandTest, WantsExactlyOneInstallerAndLogsTheRefusal) {
  Status none = Command({"-yes"}, tmp_.Join("pavra2.log"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "missing args for 'upgrade-mn'");
  Status two = Command({"/root/a.bin", "/root/b bin"}, tmp_.Join("pavra2.log"));
  ASSERT_FALSE(two);
  // Just the surplus argument is listed, in quotes, so a name with a space still reads as one.
  EXPECT_EQ(two.error().message(), "too many args for 'upgrade-mn': [\"/root/b bin\"]");
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[Error]:missing args for 'upgrade-mn'\n"));
  EXPECT_THAT(log, HasSubstr("[Error]:too many args for 'upgrade-mn'"));

  // The word "pw" is the value of -db-root-pw and does not count as an installer.
  Status one = Command({"-yes", "-db-root-pw", "pw", "-grayscale", "/root/a.bin"},
                       tmp_.Join("pavra2.log"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "Not in HA environment (no HA service found). Quit.");
}

}  // namespace
}  // namespace nvx::pavra2
