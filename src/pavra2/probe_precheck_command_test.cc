/*
 * Drives probe-precheck from the command line down to a small bash script that plays the
 * installer, and checks the exit status and the printed text. Each script goes into a temporary
 * directory and its path is passed as the positional argument. The runner behind the system seam
 * also records command lines, which shows that bad arguments start nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/stand_in_runner.h"
#include "fixtures/temp_dir.h"
#include "pavra2/app.h"

namespace nvx::pavra2 {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ProbePrecheckTest : public ::testing::Test {
 protected:
  Outcome Probe(std::vector<std::string> words) {
    std::ostringstream out, err;
    GlobalOpt opt;
    opt.out = &out;
    opt.err = &err;
    words.insert(words.begin(), {"pavra2", "probe-precheck"});
    int status = pavra2::Run(words, opt);
    return {status, out.str(), err.str()};
  }
  // Each call uses the same file name, so a test has one installer at a time.
  std::string Installer(const std::string& body) {
    return dir_.Write("installer.bin", "#!/bin/bash\n" + body);
  }

  testing::StandInRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  testing::TempDir dir_;
};

TEST_F(ProbePrecheckTest, ReportsEachOutcomeByItsExitStatus) {
  // The last script's getopt call does not list precheck among its long options, so it exits 1
  // just like the failed one. Status 2 therefore cannot be derived from the installer's exit
  // status alone.
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* line;
  } cases[] = {
      {"passed", "echo 'Pre-upgrade checks passed'\n", 0, "PRECHECK_SUCCESS: precheck passed\n"},
      {"failed", "echo 'schema is locked' >&2; exit 1\n", 1,
       "PRECHECK_FAILED: precheck failed or output not recognized\n"},
      {"an older installer",
       "getopt -o uP:I:F --long upgrade,force -n getopt -- \"$@\" >/dev/null || exit 1\n", 2,
       "UNSUPPORTED_PRECHECK: installer does not support --precheck, continue upgrade\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Probe({Installer(c.body)});
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.line);
  }
}

TEST_F(ProbePrecheckTest, TheTimeLimitEndsAHangingPrecheck) {
  // The script would sleep 30 seconds against a limit of 1. Running out of time gives the same
  // line and status as a failed check.
  Outcome o = Probe({"-timeout-sec", "1", Installer("sleep 30\n")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "PRECHECK_FAILED: precheck failed or output not recognized\n");
}

TEST_F(ProbePrecheckTest, WantsExactlyOneInstaller) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, std::vector<std::string>{"/root/a.bin", "/root/b.bin"}}) {
    Outcome o = Probe(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "missing args for 'probe-precheck'\n");
  }
  EXPECT_TRUE(runner_.command_lines().empty());
  // Zero is the nearest value below the smallest accepted limit, 1.
  Outcome zero = Probe({"-timeout-sec", "0", "/root/a.bin"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_THAT(zero.err, HasSubstr("unexpected timeout-sec: 0"));
}

}  // namespace
}  // namespace nvx::pavra2
