/*
 * Checks the command in two ways: through a fake runner that records its arguments and returns a
 * prepared result, and through the tool's dispatcher for usage text and exit statuses. The
 * dispatcher cases all end before the pipeline would start, so no test here performs a real
 * repair.
 */
#include "pavra2/auto_dbsync_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "base/exit_request.h"
#include "pavra2/app.h"

namespace nvx::pavra2 {
namespace {

// `ran` stays empty until the runner is called, which lets a test tell "refused beforehand" from
// "ran and failed". A test may replace `result` before Run, as the runner reads it at the time of
// the call.
struct Harness {
  std::ostringstream out, err;
  GlobalOpt opt;
  std::optional<std::pair<int, bool>> ran;
  AutoDbsyncResult result{"auto-1236-1714640400", "COMPLETE", true, "auto-dbsync completed",
                          "/tmp/b.gz"};
  Harness() {
    opt.out = &out;
    opt.err = &err;
  }
  Status Run(const std::vector<std::string>& args) {
    return doAutoDbsyncWith(opt, args, [this](int trigger, bool peer) {
      ran = std::make_pair(trigger, peer);
      return result;
    });
  }
};

TEST(AutoDbsyncCommandTest, OptionsWithOneOrTwoDashes) {
  struct Case {
    std::vector<std::string> args;
    int trigger;
    bool peer;
  };
  // The options may come in any order, with the value as its own word or after "=".
  for (const Case& c : std::vector<Case>{{{"--errno", "1236"}, 1236, false},
                                         {{"-errno", "1594"}, 1594, false},
                                         {{"--errno=1594", "--peer-triggered"}, 1594, true},
                                         {{"-peer-triggered", "-errno=1236"}, 1236, true}}) {
    Harness h;
    ASSERT_TRUE(h.Run(c.args).has_value()) << c.args[0];
    ASSERT_TRUE(h.ran.has_value());
    EXPECT_EQ(*h.ran, std::make_pair(c.trigger, c.peer));
    EXPECT_EQ(h.out.str(), "auto-dbsync auto-1236-1714640400: auto-dbsync completed\n");
  }
}

// 1062 is a number the parser accepts but the command does not. The run without arguments at the
// end covers the default value, which is refused in the same way.
TEST(AutoDbsyncCommandTest, AnErrnoOtherThan1236Or1594IsRefusedBeforeTheRun) {
  for (const char* value : {"1062", "0"}) {
    Harness h;
    Status st = h.Run({"--errno", value});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "--errno must be 1236 or 1594");
    EXPECT_FALSE(h.ran.has_value()) << "the pipeline (and its decision log) was reached";
  }
  Harness h;
  EXPECT_FALSE(h.Run({}).has_value());
  EXPECT_FALSE(h.ran.has_value());
}

// The message is built from the decision id, the stage and the text of the result, and nothing may
// appear on standard output, where a success line would go.
TEST(AutoDbsyncCommandTest, AnUnsuccessfulRunFailsTheCommandNamingItsStage) {
  Harness h;
  h.result = {"auto-1594-9", "STAGE5_DISK", false, "peer disk usage 91% exceeds 90%", ""};
  Status st = h.Run({"--errno", "1594"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "auto-dbsync auto-1594-9 blocked at STAGE5_DISK: peer disk usage 91% exceeds 90%");
  EXPECT_EQ(h.out.str(), "");

  // A skipped sync after a dual-write verdict is no failure.
  Harness d;
  d.result = {"auto-1236-9", "DUAL_WRITE_DETECTED", true,
              "dual-write detected, skipped dbsync: peer has independent writes", ""};
  // Only the success flag counts here; the stage name plays no part in the outcome.
  EXPECT_TRUE(d.Run({"--errno", "1236"}).has_value());
  EXPECT_EQ(d.out.str(),
            "auto-dbsync auto-1236-9: dual-write detected, skipped dbsync: peer has independent "
            "writes\n");
}

TEST(AutoDbsyncCommandTest, UsageAndExitStatusesThroughTheTool) {
  const std::string usage =
      "usage: pavra2 auto-dbsync --errno <1236|1594> [--peer-triggered]\n"
      "\n"
      "Automatically detect dual-write and perform dbsync if safe.\n"
      "This command is typically invoked by servicecheck, not manually.\n"
      "\n"
      "  -errno int\n"
      "    \tTriggering replication error code (1236 or 1594)\n"
      "  -peer-triggered\n"
      "    \tTriggered by peer node (validate errno against peer slave status)\n";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;
  };
  // Three sources of a status: help asks for 0, a bad option asks for 2, and a refused errno is an
  // ordinary error that becomes 1. Only the first two print the usage, and the complaint names the
  // option with one dash even when it was typed with two.
  for (const Case& c : std::vector<Case>{
           {{"pavra2", "auto-dbsync", "--help"}, 0, usage},
           {{"pavra2", "auto-dbsync", "--bogus"},
            2,
            "flag provided but not defined: -bogus\n" + usage},
           {{"pavra2", "auto-dbsync", "--errno", "1062"}, 1, "--errno must be 1236 or 1594\n"},
       }) {
    std::ostringstream out, err;
    GlobalOpt opt;
    opt.out = &out;
    opt.err = &err;
    // The qualifier is needed: inside a test body, plain Run would find the member of
    // testing::Test first.
    EXPECT_EQ(pavra2::Run(c.argv, opt), c.status) << c.argv[2];
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace nvx::pavra2
