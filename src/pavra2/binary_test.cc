// The built program, run as an operator runs it.
#include <gtest/gtest.h>

#include "base/system.h"

namespace nvx::pavra2 {
namespace {

// PAVRA2_BINARY is the path of the program, supplied by the build. Its last element must be
// "pavra2", because the tool takes the name in its messages from argv[0].
ExecResult RunBinary(std::vector<std::string> words) {
  ExecRequest request;
  request.argv = {PAVRA2_BINARY};
  request.argv.insert(request.argv.end(), words.begin(), words.end());
  return ProcessRunner().Run(request);
}

TEST(BinaryTest, ExitStatusesAndStreams) {
  ExecResult none = RunBinary({});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "missing subcommand - run 'pavra2 -h' for help\n");

  ExecResult help = RunBinary({"-h"});
  EXPECT_EQ(help.exit_code, 1);
  // rfind with position 0 can match at the start only, so this is a prefix test that leaves the
  // rest of the help open.
  EXPECT_EQ(help.out.rfind("usage:\n  pavra2 [ global options ] command [ command options ]\n", 0),
            0u);
  EXPECT_EQ(help.err, "");

  ExecResult unknown = RunBinary({"frobnicate"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "'frobnicate' is not a valid subcommand.\n");

  ExecResult version = RunBinary({"version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.err, "");
  // The revision differs between builds, so only the fixed part before it is compared.
  EXPECT_EQ(version.out.rfind("version 4.6.0.0, commit ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
}

}  // namespace
}  // namespace nvx::pavra2
