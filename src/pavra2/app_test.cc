/*
 * Runs the dispatcher in-process with string streams in place of the two output streams, and
 * compares exit status, output and error text exactly. Each run gets its own GlobalOpt, so nothing
 * passes from one run to the next except the process environment, which the TERM test changes on
 * purpose. The remaining cases check how the program name is cut from argv[0] and that this name
 * reaches the messages.
 */
#include "pavra2/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/version.h"
#include "fixtures/scoped_env.h"

namespace nvx::pavra2 {
namespace {

// Compared as a whole, so a change to the wording, order or spacing of the help must be made here
// too. It lists 16 commands, while the table holds 18: update-config and version can be called but
// are not shown.
const char kMainUsage[] =
    "usage:\n"
    "  pavra2 [ global options ] command [ command options ]\n"
    "\n"
    "Global options:\n"
    " -h,--help           Display this message\n"
    "\n"
    "Commands:\n"
    " install-ha      install two-node HA environment\n"
    " stop-node       stop nimvex service in HA environment\n"
    " start-node      start nimvex service in HA environment\n"
    " upgrade-mn      upgrade the MN in HA environment\n"
    " upgrade-ha      upgrade the HA suites\n"
    " demote          demote current node as backup\n"
    " status          show HA status\n"
    " show-config     show HA configuration\n"
    " sample-config   generate sample configuration to setup HA environment\n"
    " collect-log     collect HA related log files\n"
    " db-status       show Mysql status\n"
    " db-sync         rewrite master database to slave\n"
    " auto-dbsync     auto detect dual-write and dbsync if safe\n"
    " probe-precheck  probe installer --precheck support and result\n"
    " help            show this help message\n"
    " change-ip       Modify the vip or the ip of the active and standby nodes\n";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunTool(std::vector<std::string> argv) {
  std::ostringstream out, err;
  GlobalOpt opt;
  opt.out = &out;
  opt.err = &err;
  int status = Run(argv, opt);
  return {status, out.str(), err.str()};
}

TEST(FrameTest, NoSubcommand) {
  Outcome o = RunTool({"/usr/local/bin/pavra2"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "missing subcommand - run 'pavra2 -h' for help\n");
  // "--" ends the global options; nothing follows.
  EXPECT_EQ(RunTool({"pavra2", "--"}).err, "missing subcommand - run 'pavra2 -h' for help\n");
}

// The dashed forms end in the usage callback of the global flag set, whereas "help" is found in
// the command table. Both give status 1 with nothing on the error stream, because an exit request
// carries its status and Finish prints no message for it. The trailing "status" must not run.
TEST(FrameTest, HelpInEveryFormPrintsTheMainUsage) {
  for (const char* word : {"-h", "-help", "--help", "help"}) {
    Outcome o = RunTool({"pavra2", word, "status"});
    EXPECT_EQ(o.status, 1) << word;
    EXPECT_EQ(o.out, kMainUsage) << word;
    EXPECT_EQ(o.err, "") << word;
  }
}

// The two texts go to different streams: the flag set complains on opt.err, while the usage
// callback writes to opt.out. "-yes" stands before the subcommand, so it is parsed as a global
// option.
TEST(FrameTest, UnknownGlobalOptionComplainsThenShowsUsage) {
  Outcome o = RunTool({"pavra2", "-yes", "install-ha"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "flag provided but not defined: -yes\n");
  EXPECT_EQ(o.out, kMainUsage);
}

// The lookup fails before the "-h" behind the unknown word is looked at, so no usage appears.
TEST(FrameTest, UnknownSubcommand) {
  Outcome o = RunTool({"pavra2", "install", "-h"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "'install' is not a valid subcommand.\n");
}

TEST(FrameTest, VersionIsTheReleaseAndTheRevision) {
  Outcome o = RunTool({"pavra2", "version", "ignored"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string("version 4.6.0.0, commit ") + kGitCommit + "\n");
  EXPECT_EQ(o.err, "");
}

// The handler returns the bare message; Finish adds the newline and turns it into status 1.
TEST(FrameTest, HandlerErrorIsOneLineAndStatusOne) {
  Outcome o = RunTool({"pavra2", "db-sync"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "missing args for -p\n");
}

TEST(FrameTest, EveryCommandIsInTheTable) {
  const char* names[] = {"install-ha",  "stop-node",     "start-node",  "upgrade-mn",
                         "upgrade-ha",  "demote",        "status",      "show-config",
                         "sample-config", "collect-log", "db-status",   "db-sync",
                         "auto-dbsync", "probe-precheck", "help",       "change-ip",
                         "update-config", "version"};
  // The equal count catches a command added to the table but not to this list, and the loop
  // catches one that was removed or renamed.
  ASSERT_EQ(Commands().size(), std::size(names));
  for (const char* name : names) EXPECT_NE(FindCommand(name), nullptr) << name;
}

TEST(FrameTest, TermIsSetWhenUnsetOrEmpty) {
  testing::ScopedEnv restore("TERM", "placeholder");
  struct Case {
    const char* before;  // null: unset
    const char* after;
  };
  // Each case sets or clears TERM itself, so no run sees the placeholder.
  for (Case c : {Case{nullptr, "xterm"}, Case{"", "xterm"}, Case{"vt100", "vt100"}}) {
    if (c.before == nullptr) {
      unsetenv("TERM");
    } else {
      setenv("TERM", c.before, 1);
    }
    // Any command would do here, as Run settles TERM before it parses a word.
    RunTool({"pavra2", "version"});
    ASSERT_NE(std::getenv("TERM"), nullptr);
    EXPECT_STREQ(std::getenv("TERM"), c.after);
  }
}

TEST(ProgramNameTest, LastElementOfThePath) {
  struct Case {
    const char* path;
    const char* name;
  };
  // "./bin/pavra2/" first loses its trailing slash, then everything up to the last remaining
  // slash. "///" shrinks to "/" and stays there, because trimming stops at one character.
  for (Case c : {Case{"/usr/local/bin/pavra2", "pavra2"}, Case{"pavra2", "pavra2"},
                 Case{"./bin/pavra2/", "pavra2"}, Case{"bin//", "bin"}, Case{"", "."},
                 Case{"/", "/"}, Case{"///", "/"}}) {
    EXPECT_EQ(ProgramName(c.path), c.name) << c.path;
  }
  // The name in the message follows argv[0], so a renamed tool gives hints that can be typed as
  // shown.
  EXPECT_EQ(RunTool({"/opt/tools/ha2"}).err, "missing subcommand - run 'ha2 -h' for help\n");
}

}  // namespace
}  // namespace nvx::pavra2
