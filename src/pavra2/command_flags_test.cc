/*
 * Pins down the usage texts character by character, together with the exit status that follows
 * them. Each test builds an option set through NewCommandFlags and then either parses words or
 * asks for the text directly. Exit statuses come back inside the returned error, so they can be
 * compared without ending the test process.
 */
#include "pavra2/command_flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/exit_request.h"

namespace nvx::pavra2 {
namespace {

// opt points at the two buffers of the same object, so a Harness must stay where it was built;
// after a move, opt would still refer to the old one's streams.
struct Harness {
  std::ostringstream out, err;
  GlobalOpt opt;
  Harness() {
    opt.program = "pavra2";
    opt.out = &out;
    opt.err = &err;
  }
};

TEST(CommandFlagsTest, UsageEndsTheProcessWithStatusOne) {
  Harness h;
  cli::FlagSet flags = NewCommandFlags(h.opt, "install-ha");
  flags.String("nic", "br_eth0", "the physical interface for VIP, e.g. 'br_eth0', 'eth0'");
  flags.Bool("yes", false, "Assumes 'yes' for all prompts");
  // -yes parses without complaint, so the failure comes from -help alone: the usage printer's exit
  // request is what Parse hands back.
  Status st = flags.Parse({"-yes", "-help"});
  ASSERT_FALSE(st);
  EXPECT_EQ(RequestedExitStatus(st.error()), 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(),
            "usage: pavra2 install-ha [ option ]\n"
            "\n"
            "Install Nimvex HA environment.\n"
            "Current node will be initialized as *master* node.\n"
            "\n"
            "  -nic string\n"
            "    \tthe physical interface for VIP, e.g. 'br_eth0', 'eth0' (default \"br_eth0\")\n"
            "  -yes\n"
            "    \tAssumes 'yes' for all prompts\n");
}

TEST(CommandFlagsTest, LongerSynopsisLines) {
  struct Case {
    const char* subcommand;
    const char* first_lines;
  };
  const Case cases[] = {
      {"upgrade-mn", "usage: pavra2 upgrade-mn [ option ] <installer.bin | nimvex.iso>\n\n"
                     "Upgrade Nimvex Management Node.\n"},
      {"probe-precheck", "usage: pavra2 probe-precheck [ option ] <installer.bin>\n\n"
                         "Probe installer precheck support and result.\n"},
      {"db-sync", "usage: pavra2 db-sync [ option ]\n\nrewrite master database to slave. \n"},
  };
  for (const Case& c : cases) {
    Harness h;
    cli::FlagSet flags = NewCommandFlags(h.opt, c.subcommand);
    // No options are declared on this set, so the option list adds nothing and the text ends with
    // the description.
    EXPECT_EQ(CommandUsage("pavra2", flags), c.first_lines);
  }
}

TEST(CommandFlagsTest, AutoDbsyncEndsWithZeroAfterHelpAndTwoAfterABadOption) {
  const std::string usage =
      "usage: pavra2 auto-dbsync --errno <1236|1594> [--peer-triggered]\n"
      "\n"
      "Automatically detect dual-write and perform dbsync if safe.\n"
      "This command is typically invoked by servicecheck, not manually.\n"
      "\n"
      "  -errno int\n"
      "    \treplication error number\n";
  {
    Harness h;
    cli::FlagSet flags = NewCommandFlags(h.opt, "auto-dbsync");
    flags.Int("errno", 0, "replication error number");
    Status st = flags.Parse({"--help"});
    // Help counts as a failed parse even though the exit status is 0; a caller that tested only
    // the status number would go on running the command.
    ASSERT_FALSE(st);
    EXPECT_EQ(RequestedExitStatus(st.error()), 0);
    EXPECT_EQ(h.err.str(), usage);
  }
  {
    Harness h;
    cli::FlagSet flags = NewCommandFlags(h.opt, "auto-dbsync");
    flags.Int("errno", 0, "replication error number");
    Status st = flags.Parse({"--errno=x"});
    ASSERT_FALSE(st);
    EXPECT_EQ(RequestedExitStatus(st.error()), 2);
    // The complaint comes first and the same usage text follows it, both on the error stream.
    EXPECT_EQ(h.err.str(), "invalid value \"x\" for flag -errno: parse error\n" + usage);
  }
}

}  // namespace
}  // namespace nvx::pavra2
