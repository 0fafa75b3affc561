/*
 * Runs stop-node and start-node through the tool's own entry point and checks which commands reach
 * the runner, in what order, and with what status and text. The fixture puts a fake runner, a file
 * system rooted in a temporary directory and a fake clock behind the system seam, so the host's
 * own services stay untouched. A test sets the runner's answers first, then calls RunTool, then
 * reads the recorded command lines through Actions.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/paths.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"
#include "fixtures/keepalived_conf.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "pavra2/app.h"

namespace nvx::pavra2 {
namespace {

using testing::FakeRunner;

class NodeControlTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the fakes can already be filled here. A test
  // adds just the answers that differ for its own case.
  NodeControlTest() {
    ServeFileCommands(runner_, fs_);
    fs_.Put(paths::kInstalledTool, "");
    fs_.Put(paths::kKeepalivedConf, testing::KeepalivedConf());
    runner_.On("show-config", 0, "nimvex\n");
    EXPECT_TRUE(fs_.MakeDirs("/run", 0755));
  }

  // Puts the program name in front, as Run takes a whole argument vector. Standard error is
  // appended after standard output, so the returned text does not show how the two were
  // interleaved.
  std::pair<int, std::string> RunTool(std::vector<std::string> words) {
    std::ostringstream out, err;
    GlobalOpt opt;
    opt.out = &out;
    opt.err = &err;
    words.insert(words.begin(), "pavra2");
    int status = pavra2::Run(words, opt);
    return {status, out.str() + err.str()};
  }

  // The lines run that change something, in order, from the `from`th run.
  std::vector<std::string> Actions(size_t from = 0) const {
    std::vector<std::string> actions;
    std::vector<std::string> lines = runner_.command_lines();
    for (size_t i = from; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      // The line is cut at the word found, which drops a prefix: "sudo systemctl stop x" is kept
      // as "systemctl stop x". The break records a line once even when it holds two of the words.
      for (const char* word : {"systemctl", "nimvex-ctl stop", "nx-keepalived-notify"}) {
        if (line.find(word) != std::string::npos) {
          actions.push_back(line.substr(line.find(word)));
          break;
        }
      }
    }
    return actions;
  }

  // The order of these members matters: fs_ takes its root from dir_, and system_ points at the
  // three fakes, so it comes last and is destroyed first.
  testing::TempDir dir_;
  testing::RootedFileSystem fs_{dir_.path()};
  FakeRunner runner_;
  testing::FakeClock clock_;
  ScopedSystem system_{{&runner_, &fs_, &clock_, nullptr}};
};

TEST_F(NodeControlTest, StopNodeStopsInItsOrderPerOption) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> actions;
  };
  const std::string notify = "nx-keepalived-notify STOP '172.20.0.2'";
  const Case cases[] = {
      {{}, {"systemctl stop nimvex-ha", "nimvex-ctl stop", "systemctl restart keepalived", notify}},
      {{"-stopvip"}, {"systemctl stop nimvex-ha", "nimvex-ctl stop", "systemctl stop keepalived", notify}},
      {{"-keepui"}, {"systemctl stop nimvex-ha", notify, "nimvex-ctl stop_node"}},
      {{"-keepui", "-stopvip"}, {}},
  };
  for (const Case& c : cases) {
    // The cases share one runner whose record keeps growing, so each case compares just the lines
    // added after this mark.
    size_t from = runner_.command_lines().size();
    std::vector<std::string> words = {"stop-node"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    auto [status, out] = RunTool(words);
    EXPECT_EQ(Actions(from), c.actions) << out;
    // An empty list marks the refused pair of options, which must fail before a command that
    // changes something has run.
    if (c.actions.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(out, "cannot use '-keepui' and '-stopvip' at the same time\n");
    } else {
      EXPECT_EQ(status, 0) << out;
    }
  }
}

TEST_F(NodeControlTest, StopNodeFailsOnlyWithThePlatformsStop) {
  // Both systemctl steps answer 1 and the platform's stop answers 3; the tool reports its own
  // status 1, not the 3.
  runner_.On("systemctl", 1, "Failed to stop nimvex-ha.service\n");
  runner_.On("nimvex-ctl stop", 3, "stop failed\n");
  auto [status, out] = RunTool({"stop-node"});
  EXPECT_EQ(status, 1);
  // Everything still ran, the STOP line last.
  ASSERT_EQ(Actions().size(), 4u) << out;
  EXPECT_NE(Actions().back().find("STOP"), std::string::npos);
}

TEST_F(NodeControlTest, StartNodeRefusesADatabaseUrlOffTheVipAndClearsItsMarker) {
  // The URL ends in .3 and the virtual IP in .2, so the start is refused after keepalived was
  // started and before nimvex-ha is.
  runner_.On("show_configuration", 0, "jdbc:mysql://172.20.0.3:3306/nimvex\n");
  auto [status, out] = RunTool({"start-node", "--mysql_process_list"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("DB.url: jdbc:mysql://172.20.0.3:3306/nimvex should use virtual IP: 172.20.0.2"),
            std::string::npos)
      << out;
  EXPECT_EQ(Actions(), (std::vector<std::string>{"systemctl start keepalived"}));
  EXPECT_FALSE(fs_.Get(paths::kStartNodeProcessListMarker).has_value());
}

TEST_F(NodeControlTest, StartNodeWithTheVipStartsTheMonitorAndWritesItsMarkerMeanwhile) {
  runner_.On("show_configuration", 0, "jdbc:mysql://172.20.0.2:3306/nimvex\n");
  // The management node's port: one nothing on this machine listens on.
  runner_.On("CloudBus.httpPort", 0, "1\n");
  std::optional<std::string> marker_while_starting;
  // The marker is gone again once RunTool returns, so its presence has to be read from inside the
  // run, at the moment nimvex-ha is started.
  runner_.OnCall(
      [](const ExecRequest& r) { return testing::CommandLine(r).find("start nimvex-ha") != std::string::npos; },
      [&](const ExecRequest&) {
        marker_while_starting = fs_.Get(paths::kStartNodeProcessListMarker);
        // Nothing answers on the management node's port: the wait runs
        // out on the fake clock.
        return FakeRunner::Exited(0);
      });
  // The stray word in front must not keep the option behind it from being read: the marker check
  // below depends on that option.
  auto [status, out] = RunTool({"start-node", "ignored", "--mysql_process_list"});
  EXPECT_EQ(Actions(), (std::vector<std::string>{"systemctl start keepalived", "systemctl start nimvex-ha"}))
      << out;
  EXPECT_TRUE(marker_while_starting.has_value());
  EXPECT_FALSE(fs_.Get(paths::kStartNodeProcessListMarker).has_value());
  EXPECT_NE(out.find("starting nimvex management node ..."), std::string::npos) << out;
  // The start command itself answered 0, so this failure comes from the wait that follows it.
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("wait management node timed out"), std::string::npos) << out;
}

}  // namespace
}  // namespace nvx::pavra2
