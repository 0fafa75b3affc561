/*
 * Checks three sides of log collection: the archive's file name, the exact shell text that gathers
 * the logs, and the refusal when the HA environment is absent. The first two compare whole strings
 * returned by a function. The last drives the command through pavra2::Run with a fake runner and
 * an empty temporary root.
 */
#include "pavra2/collect_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "fixtures/fake_runner.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "fixtures/scoped_env.h"
#include "pavra2/app.h"

namespace nvx::pavra2 {
namespace {

TEST(CollectLogTest, ArchiveNameIsLocalTimeWithItsZoneAndNoColons) {
  // 2024-05-02 01:03:07 UTC.
  auto at = std::chrono::system_clock::from_time_t(1714611787);
  struct Case {
    const char* tz;
    const char* name;
  };
  // POSIX TZ offsets count westwards, so "CST-8" is east of UTC and gives +0800. From 01:03:07
  // UTC, eight hours ahead is 09:03:07 on the same day, while 3:30 behind is 21:33:07 on the day
  // before.
  const Case cases[] = {
      {"UTC0", "pavra2-log-2024-05-02T010307Z.tgz"},
      {"CST-8", "pavra2-log-2024-05-02T090307+0800.tgz"},
      {"NST+3:30", "pavra2-log-2024-05-01T213307-0330.tgz"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv tz("TZ", c.tz);
    tzset();
    EXPECT_EQ(CollectLogArchiveName(at), c.name) << c.tz;
  }
  // The last ScopedEnv is out of scope by now; reading TZ again keeps its zone from staying in the
  // C library for later tests.
  tzset();
}

// Every step runs whatever the one before did; a failure of any step
// (no keepalived to signal) fails the text at its end. The directory and
// the VIP's log name are quoted.
TEST(CollectLogTest, CollectionTextHasTheFiveStepsInOrder) {
  std::string script = CollectLogScript("/tmp/pavra2-log.x", "198.51.100.100");
  EXPECT_EQ(script,
            "rc=0; "
            "{ /usr/local/bin/pavra2 status > '/tmp/pavra2-log.x/pavra2-status.log'; } || rc=1; "
            "{ journalctl -u nimvex-ha --since '-1 week' > '/tmp/pavra2-log.x/nimvex-ha.log'; } || rc=1; "
            "{ rm -f /tmp/keepalived.data; kill -USR1 $(cat /var/run/keepalived.pid) && "
            "for i in $(seq 50); do [ -s /tmp/keepalived.data ] && break; sleep 0.1; done && "
            "sleep 0.2 && cp -f /tmp/keepalived.data '/tmp/pavra2-log.x'; } || rc=1; "
            "{ cp -f '/var/log/nimvex/nx-vip-198.51.100.100.log' '/tmp/pavra2-log.x'; } || rc=1; "
            "{ cp -f /var/log/nimvex/keepalived_status.log '/tmp/pavra2-log.x'; } || rc=1; "
            "exit $rc");
}

TEST(CollectLogTest, WithoutTheInstallationNothingIsCreated) {
  testing::TempDir root;
  testing::RootedFileSystem fs(root.path());
  testing::FakeRunner runner;
  ScopedSystem system{{&runner, &fs, nullptr, nullptr}};
  std::ostringstream out, err;
  GlobalOpt opt;
  opt.out = &out;
  opt.err = &err;
  EXPECT_EQ(pavra2::Run({"pavra2", "collect-log"}, opt), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "HA environment not deployed\n");
  // The refusal has to come before a temporary directory or an archive is made, so neither command
  // may have reached the runner.
  for (const std::string& line : runner.command_lines()) {
    EXPECT_EQ(line.find("mktemp"), std::string::npos) << line;
    EXPECT_EQ(line.find("tar"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace nvx::pavra2
