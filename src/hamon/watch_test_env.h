// The seams of the daemon's decision tests: commands answered by a fake
// runner, files below a temporary root, a clock that only moves when
// slept on, captured journal entries, tasks run inline, and the
// management node's readiness answered by the test.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/paths.h"
#include "base/system.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"
#include "fixtures/keepalived_conf.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "hamon/daemon.h"
#include "hamon/mn_monitor.h"
#include "hamon/probes.h"

namespace nvx::hamon {

// A status report as the status script prints it.
inline std::string StatusReport(bool owns_vip, const std::string& mn, bool replica_done) {
  // Pads the label to 32 columns, so the answers line up whatever the label's length.
  auto answer = [](const std::string& label, const std::string& value) {
    return fmt::format("{:<32} {}\n", label, value);
  };
  // Only the VIP answer, the MN status and the replication delay vary. The peer is always reported
  // reachable and both replication threads as running, so an unfinished replica shows only as 120
  // seconds behind instead of 0.
  return answer("Owns virtual address:", owns_vip ? "yes" : "no") +
         answer("Peer 172.20.0.4 reachable:", "yes") + "MN status: " + mn + "\n" +
         "\nSlave Status:\n-------------\n"
         "             Slave_IO_Running: Yes\n"
         "            Slave_SQL_Running: Yes\n"
         "        Seconds_Behind_Master: " +
         (replica_done ? "0" : "120") + "\n";
}

// Starts each test from a healthy pair of nodes; a test then changes only what its case is about.
// Commands, files, time and addresses are all replaced, so the daemon's decisions can be read from
// the recorded calls and the journal.
class WatchTest : public ::testing::Test {
 protected:
  WatchTest()
      : fs_(dir_.path()),
        scope_(System{&runner_, &fs_, &clock_, nullptr}),
        lister_([this](const std::string& dev, int) -> Result<std::vector<std::string>> {
          auto it = addresses_.find(dev);
          // An interface missing from the map is an error, which differs from one that is present
          // with an empty list.
          if (it == addresses_.end()) return Failf("no such network interface: {}", dev);
          return it->second;
        }) {
    d_.opts.peer = "172.20.0.4";
    d_.opts.ip = "172.20.0.3";
    d_.opts.vip = "172.20.0.2";
    d_.opts.dev = "br_eth0";
    d_.opts.gw = "172.20.0.1";
    d_.opts.cidr = "172.20.0.0/24";
    // The record has to be created before the next line reaches into it.
    d_.record = InstallRecord{};
    d_.record->PeerPort = 22;
    // mn_ready_ is read at each call, so a test can change the answer midway. The timeout asked
    // for is noted in either case.
    d_.hooks.check_mn_response = [this](int seconds) -> Status {
      mn_timeouts_.push_back(seconds);
      if (mn_ready_) return Ok();
      return Failf("context deadline exceeded");
    };
    // The task runs to its end before this returns, so a task that loops until it is told to stop
    // would hang the test.
    d_.hooks.start_task = [this](std::function<void()> task) {
      ++tasks_started_;
      task();
    };
    d_.hooks.notify = [this](const char* state) { notified_.push_back(state); };
    d_.hooks.end_client_sessions = [this]() -> Result<int> {
      ++sessions_ended_;
      return 1;
    };
    // The interface holds only the node's own address, while the status report set below says that
    // the VIP is owned. The two are independent, so a test about the VIP must set whichever source
    // the code reads.
    addresses_["br_eth0"] = {"172.20.0.3"};

    // An installed node: the tool, keepalived.conf, the execution user.
    fs_.Put(paths::kInstalledTool, "#!/bin/true\n", 0755);
    fs_.Put(paths::kHaStatusScript, "#!/bin/true\n", 0755);
    fs_.Put(paths::kKeepalivedConf, testing::KeepalivedConf());
    testing::ServeFileCommands(runner_, fs_);
    runner_.On("show-config", 0, "nimvex\n");
    runner_.On("[s]tart_node", 1, "");
    SetLocal(true, "Running", true);
    SetPeer(true, "Running", true);
    runner_.On("df -h /", 0, "Filesystem Size Used Avail Use% Mounted on\n/dev/vda 9G 4G 5G 43% /\n");
  }

  // The local status script's report.
  void SetLocal(bool owns_vip, const std::string& mn, bool replica_done) {
    // The text is built once and captured by value; it stays the same until the next call replaces
    // it. Two different command lines get this same report.
    std::string report = StatusReport(owns_vip, mn, replica_done);
    runner_.OnCall([](const ExecRequest& r) { return Line(r).find("export TERM=dumb") != std::string::npos; },
                   [report](const ExecRequest&) { return testing::FakeRunner::Exited(0, report); });
    runner_.OnCall([](const ExecRequest& r) {
                     return Line(r).find("bash /usr/local/pavra2/bin/pavra2-status") != std::string::npos;
                   },
                   [report](const ExecRequest&) { return testing::FakeRunner::Exited(0, report); });
  }
  void SetLocalUnreadable() {
    // Changes only the command that sets TERM. The one that runs the script through bash keeps its
    // last report.
    runner_.On("export TERM=dumb", 1, "", "mysql: cannot connect\n");
  }
  // The peer's status script's report over SSH.
  void SetPeer(bool owns_vip, const std::string& mn, bool replica_done) {
    std::string report = StatusReport(owns_vip, mn, replica_done);
    runner_.OnCall([](const ExecRequest& r) { return IsPeer(r, "pavra2-status"); },
                   [report](const ExecRequest&) { return testing::FakeRunner::Exited(0, report); });
  }
  void SetPeerSilent() {
    // The empty needle matches every ssh command, whatever it runs on the peer. 255 is the exit
    // code ssh uses for its own errors, such as a failed connection.
    runner_.OnCall([](const ExecRequest& r) { return IsPeer(r, ""); },
                   [](const ExecRequest&) { return testing::FakeRunner::Exited(255, ""); });
  }
  // Which addresses answer ping.
  void SetPing(const std::string& address, bool answers) {
    runner_.OnCall([address](const ExecRequest& r) {
                     return !r.argv.empty() && r.argv[0] == "ping" && r.argv.back() == address;
                   },
                   [answers](const ExecRequest&) { return testing::FakeRunner::Exited(answers ? 0 : 1); });
  }
  // Whether the management node's process exists.
  void SetMnProcess(bool runs) {
    // The two lookups report a missing process differently: the first by empty output with exit
    // code 0, the second by exit code 1.
    runner_.On("appName[=]nimvex", 0, runs ? "4711\n" : "");
    runner_.On("grep 'appName=nimvex'", runs ? 0 : 1, runs ? "4711 java\n" : "");
  }

  static std::string Line(const ExecRequest& r) { return testing::CommandLine(r); }
  static bool IsPeer(const ExecRequest& r, const std::string& needle) {
    std::string line = Line(r);
    return line.find("/usr/bin/ssh") != std::string::npos && line.find(needle) != std::string::npos;
  }

  // Counts command lines, not occurrences, so a line containing the text twice adds one.
  int Count(const std::string& needle) const {
    int n = 0;
    for (const std::string& line : runner_.command_lines()) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  // Returns entries of exactly this priority, not those above or below it.
  std::vector<std::string> Journal(int priority) const {
    std::vector<std::string> out;
    for (const auto& e : journal_.entries()) {
      if (e.priority == priority) out.push_back(e.message);
    }
    return out;
  }
  // Needs the complete message, unlike Count(), which accepts a part.
  bool Logged(const std::string& message) const {
    for (const auto& e : journal_.entries()) {
      if (e.message == message) return true;
    }
    return false;
  }

  // The order of these members matters: fs_ is rooted in dir_, and scope_ is given the addresses
  // of the runner, the file system and the clock. Members are destroyed in reverse, so the daemon
  // goes first and the scope ends before what it points to.
  testing::TempDir dir_;
  testing::RootedFileSystem fs_;
  testing::FakeRunner runner_;
  testing::FakeClock clock_;
  ScopedSystem scope_;
  ScopedJournalCapture journal_;
  std::map<std::string, std::vector<std::string>> addresses_;
  ScopedAddressLister lister_;
  Daemon d_;
  bool mn_ready_ = true;
  std::vector<int> mn_timeouts_;
  int tasks_started_ = 0;
  // Calls of the hook that ends the clients' database sessions.
  int sessions_ended_ = 0;
  // States in the order they were sent, repeats included.
  std::vector<std::string> notified_;
};

}  // namespace nvx::hamon
