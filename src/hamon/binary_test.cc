// The built daemon run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"

namespace nvx::hamon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The timeout bounds the test should the daemon start serving instead of leaving after its
// options.
ExecResult RunDaemon(std::vector<std::string> args) {
  ExecRequest r;
  r.argv = {HAMON_BINARY};
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  r.timeout = std::chrono::seconds(30);
  return ProcessRunner().Run(r);
}

TEST(BinaryTest, VersionHelpAndUsageError) {
  ExecResult version = RunDaemon({"-version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, StartsWith("version 4.6.0.0, commit "));

  // The two texts are looked for in the middle of the help, so other options can come and go.
  ExecResult help = RunDaemon({"-help", "-v"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("  -flushBinLogInterval int\n"));
  EXPECT_THAT(help.out, HasSubstr("while avoiding excessive checks if issues persist.\n"));

  // The usage text is expected on stdout despite the failing exit code, because Main prints
  // everything ParseOptions wrote there.
  ExecResult usage = RunDaemon({"-peer", "198.51.100.12"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_THAT(usage.out, StartsWith("usage: nimvex-hamon [ options ]\n\n"));
}

}  // namespace
}  // namespace nvx::hamon
