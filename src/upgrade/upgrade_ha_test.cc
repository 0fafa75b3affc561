// upgrade-ha's run with the commands of both nodes, the files and the clock
// replaced, and the reused installation steps standing in as seams that log
// when they run: the refusals before any change, the tasks in order, a
// failing task ending the run, the data link and the skips.
#include "upgrade/upgrade_ha.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/system.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "install/network_checks.h"
#include "scripts/deploy_sources.h"

namespace nvx {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeRunner;
using testing::FakeSshClient;

// This is the recorded slaveIp, so it shows up in the connection log entries, in the hint about
// key login and, without a data link, as the peer's database address.
const char kPeer[] = "198.51.100.12";

// A command of this node by what it does, or empty for one the run's log
// leaves out.
std::string LocalLabel(const std::string& line) {
  // Matching is by substring, so it works whatever shell or quoting wraps the command. It also
  // means that a command sent to the peer through the system's ssh gets a "here:" label, because
  // it passes through the same runner. An empty result keeps the command out of the log and leaves
  // its answer to the runner's other rules.
  auto has = [&](const char* needle) { return line.find(needle) != std::string::npos; };
  if (has("systemctl stop nimvex-ha")) return "here: stop monitor";
  if (has("systemctl start nimvex-ha")) return "here: start monitor";
  if (has("is-active") && has("nimvex-ha")) return "here: monitor state";
  if (has("is-active") && has("keepalived")) return "here: keepalived state";
  if (has("ui_mode")) return "here: ui mode";
  if (has(" date")) return "key login probe";
  if (has("/var/log/pavra2")) return "here: log dir";
  // The end of the line is compared, not any position, and the two quoted forms cover a command
  // passed to a shell as one quoted string.
  if (line.ends_with("sync") || line.ends_with("sync'") || line.ends_with("sync\"")) return "here: sync";
  return "";
}

// One run of upgrade-ha on a healthy recorded pair with a data link, every
// option that changes something given, and both nodes answering.
struct UpgradeRun {
  // The seams capture this and read the members when they are called, so a test may change args_,
  // options_ or the failure settings between construction and Upgrade() and the run sees the new
  // values.
  UpgradeRun() {
    // Without this file the run refuses with "Not in HA environment" before it opens the peer
    // session.
    fs_.Put(kHaServiceUnitFile, "[Unit]\n");
    // The predicate and the handler both use LocalLabel, so exactly the labelled commands are
    // logged and answered here. An entry in local_ under the label replaces the default answer,
    // exit code 0.
    runner_.OnCall([](const ExecRequest& r) { return !LocalLabel(testing::CommandLine(r)).empty(); },
                   [this](const ExecRequest& r) {
                     std::string label = LocalLabel(testing::CommandLine(r));
                     Log(label);
                     auto answer = local_.find(label);
                     return answer == local_.end() ? FakeRunner::Exited(0) : answer->second;
                   });
    peer_->On("ip -4 addr show", FakeSshClient::Exited(0, "    inet 203.0.113.12/24 scope global eth1\r\n"));
    peer_->On("ip -6 addr show", FakeSshClient::Exited(0, "    inet6 fd00:2::12/64 scope global\r\n"));

    args_.masterIp = "198.51.100.11";
    args_.slaveIp = kPeer;
    // A port other than ssh's default makes the log entries prove that the recorded port reaches
    // both connections.
    args_.slavePort = 2222;
    args_.VirtualIP = "198.51.100.10";
    args_.Nic = "br_eth0";
    args_.DataLink = "eth1";
    // Differs from "operator", the user of the peer session below, so the log can tell that the
    // library connection is opened as the execution user.
    args_.execUser = "nvx";
    args_.IPv4 = HaAddressFamily{true, "198.51.100.10", "198.51.100.11", kPeer, "198.51.100.1",
                                 "198.51.100.0/24", "br_eth0"};
    // What counts in record_ is whether it holds an error: the installArgs seam returns args_
    // otherwise. The tests that change args_ afterwards copy it here again to keep the two alike.
    record_ = args_;
    // doUpgradeHa copies this into DbRootPass, and the replication task requires it to be
    // non-empty as well.
    options_.dbPass = "r00t-pw";
    options_.genCfg = true;

    seams_.installArgs = [this]() -> Result<InstallArgs> {
      Log("record");
      if (!record_) return Fail(record_.error());
      return args_;
    };
    seams_.openPeer = [this](const std::string& password, const std::string& host,
                             int port) -> Result<SshClientWrapper> {
      Log(fmt::format("open peer {}:{}", host, port));
      EXPECT_EQ(password, options_.peerPass);
      if (!open_peer_) return Fail(open_peer_.error());
      // A null library client stands for key login: this wrapper's remote commands go through the
      // system's ssh, and so through runner_ instead of peer_.
      if (key_login_only_) return NewSshWrapper(nullptr, true, "operator", host, port);
      return NewSshWrapper(peer_, false, "operator", host, port);
    };
    seams_.openClient = [this](const std::string& user, const std::string& host,
                               const std::string&, int port) -> Result<SshClientPtr> {
      Log(fmt::format("open client {}@{}:{}", user, host, port));
      if (!open_client_) return Fail(open_client_.error());
      // The run shares client_ with the fixture, so the test can still read its commands and its
      // closed state after the run has let go of the connection.
      return SshClientPtr(client_);
    };
    seams_.updateDbConfig = Step("db config");
    seams_.grantHaPrivileges = [this](InstallArgs& a, SshClient& c) -> Status {
      Log("grant");
      // The privilege step has to get the library connection opened just before it, not the peer
      // session.
      EXPECT_EQ(&c, client_.get());
      // Stands for a privilege repair that fills in root's password by itself. DbRootPass is then
      // set although options_.dbPass is empty, which shows which of the two the replication task
      // goes by.
      if (grant_sets_password_) a.DbRootPass = "default-root-pw";
      return Outcome("grant");
    };
    seams_.updateDbRep = [this](const InstallArgs& a, SshClientWrapper& w) -> Status {
      Log("update replication");
      // A copy, taken at the moment of the call, so the assertions see the arguments as this step
      // received them.
      seen_ = a;
      // A session that works through the system's ssh has no library client, so this tells which
      // of the two wrappers the run passed.
      rep_has_library_connection_ = w.sc() != nullptr;
      return Outcome("update replication");
    };
    seams_.updateHaScripts = [this](const InstallArgs& a, SshClient& c) -> Status {
      Log("scripts");
      scripts_seen_ = a;
      EXPECT_EQ(&c, client_.get());
      return Outcome("scripts");
    };
    seams_.upgradeBinaries = Step("binaries");
    seams_.refreshGeneratedConfigs = Step("refresh");
    // Returns nothing, like the real seam, so a failure to save the record cannot end the run.
    seams_.saveInstallArgs = [this](SshClientWrapper&, const InstallArgs& a) {
      Log("save record");
      saved_ = a;
    };
  }

  std::function<Status(const InstallArgs&, SshClientWrapper&)> Step(std::string name) {
    // The name is captured by value because the returned function outlives this call.
    return [this, name](const InstallArgs&, SshClientWrapper&) {
      Log(name);
      return Outcome(name);
    };
  }
  Status Outcome(const std::string& step) {
    // Failures are keyed by the step name used in the log: failures_["scripts"] = "x" makes the
    // scripts seam log itself first and then fail with the message "x". A step without an entry
    // succeeds.
    auto failure = failures_.find(step);
    if (failure == failures_.end()) return Ok();
    // The text goes in as an argument, so braces in a message are not read as format fields.
    return Failf("{}", failure->second);
  }
  // Each entry carries the number of the task it ran in (0: before the
  // first).
  void Log(const std::string& what) {
    // The lock covers reading the task number and appending, so calls from more than one thread
    // cannot damage the vector.
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(fmt::format("{} {}", tasks_.idx(), what));
  }

  Status Upgrade() {
    // Replaces the lookup of this node's own device addresses until Upgrade() returns. The answer
    // depends on the family asked for, so a wrong choice of family shows up in dbThisIp as well as
    // in the log.
    ScopedDeviceAddressLookup lookup([this](const std::string& name, bool, int family)
                                         -> Result<std::vector<std::string>> {
      Log(fmt::format("here: addresses of {} (IPv{})", name, family));
      if (family == 6) return std::vector<std::string>{"fd00:2::11"};
      return std::vector<std::string>{"203.0.113.11"};
    });
    Status st = doUpgradeHa(options_, seams_, tasks_);
    // Standard output and the task lines are kept apart: the run's messages come from the capture,
    // the "Task N: ..." lines from the stream given to the task runner.
    shown_ = out_.text();
    task_lines_ = task_out_.str();
    return st;
  }

  // The peer commands of the peer session, by what they do.
  std::vector<std::string> PeerSteps() const {
    // Covers the peer session only; commands of the library connection are in client_. A command
    // that matches nothing is returned word for word, so an unexpected one fails an exact
    // comparison and names itself. Neighbouring equal entries are then merged: addresses,
    // firewall, firewall, start monitor becomes addresses, firewall, start monitor.
    std::vector<std::string> steps;
    for (const std::string& c : peer_->commands()) {
      if (c.find("systemctl stop nimvex-ha") != std::string::npos) steps.push_back("stop monitor");
      else if (c.find("systemctl start nimvex-ha") != std::string::npos) steps.push_back("start monitor");
      else if (c.find("addr show") != std::string::npos) steps.push_back("addresses");
      else if (c.find("iptables") != std::string::npos) steps.push_back("firewall");
      else if (c.find("sync") != std::string::npos) steps.push_back("sync");
      else steps.push_back(c);
    }
    // One firewall entry for all of its rules.
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    return steps;
  }

  // The order of these members matters. fs_ is built on root_'s path, system_ holds pointers to
  // runner_, fs_ and clock_, and tasks_ writes to task_out_, so each must be constructed before
  // its user and destroyed after it.
  testing::TempDir root_;
  testing::RootedFileSystem fs_{root_.path()};
  FakeRunner runner_;
  testing::FakeClock clock_;
  ScopedSystem system_{{&runner_, &fs_, &clock_, nullptr}};
  // The running tool is a new copy outside the install directory, which lets the check against
  // installing a file onto itself pass.
  ScopedSelfExecutable self_{"/opt/nimvex-ha-2.1/pavra2"};
  std::ostringstream task_out_;
  banner::TaskRunner tasks_{task_out_, false};
  testing::CaptureStdout out_;

  InstallArgs args_;
  UpgradeHaOptions options_;
  UpgradeHaSeams seams_;
  Result<InstallArgs> record_;
  Status open_peer_ = Ok();
  Status open_client_ = Ok();
  bool key_login_only_ = false;
  bool grant_sets_password_ = false;
  // Step name to error message, for the steps that are seams.
  std::map<std::string, std::string> failures_;
  // Label from LocalLabel to the answer for that command on this node.
  std::map<std::string, ExecResult> local_;
  std::shared_ptr<FakeSshClient> peer_ = std::make_shared<FakeSshClient>();
  std::shared_ptr<FakeSshClient> client_ = std::make_shared<FakeSshClient>();

  std::mutex mu_;
  std::vector<std::string> log_;
  // These stay empty when their step did not run, so the tests check them before reading the
  // arguments inside.
  std::optional<InstallArgs> seen_;
  std::optional<InstallArgs> scripts_seen_;
  std::optional<InstallArgs> saved_;
  bool rep_has_library_connection_ = false;
  std::string shown_;
  std::string task_lines_;
};

// The complete run with nothing skipped. The number in front of each log entry ties a step to its
// task, so this checks both the order and which steps lie between tasks.
TEST(UpgradeHaTest, RunsTheTasksInOrderOnBothNodes) {
  UpgradeRun t;
  Status st = t.Upgrade();
  ASSERT_TRUE(st) << st.error().message();
  // The number changes only when the next task begins, so opening the library connection and
  // granting privileges still carry 3, saving the record carries 7, and everything after the last
  // task carries 9. The 0 entries come before any change.
  EXPECT_THAT(t.log_, ElementsAre("0 record", "0 here: ui mode", "0 open peer 198.51.100.12:2222",
                                  "1 here: stop monitor",
                                  "2 here: addresses of eth1 (IPv4)",
                                  "3 db config",
                                  "3 open client nvx@198.51.100.12:2222", "3 grant",
                                  "4 update replication",
                                  "5 scripts",
                                  "6 binaries",
                                  "7 refresh", "7 save record",
                                  "8 here: start monitor",
                                  "9 here: monitor state", "9 here: keepalived state",
                                  "9 here: sync", "9 key login probe",
                                  "9 here: log dir", "9 here: log dir"));
  // The database, script and binary steps are seams and send nothing here, so these are the
  // commands the run itself issues on the peer, the link check and the firewall update included.
  EXPECT_THAT(t.PeerSteps(),
              ElementsAre("stop monitor", "addresses", "firewall", "start monitor", "sync"));
  // The peer's log directory through the library connection.
  ASSERT_THAT(t.client_->commands(), Not(IsEmpty()));
  EXPECT_THAT(t.client_->commands().back(), HasSubstr("/var/log/pavra2"));
  // Both connections are closed by scope guards in the run, not by an explicit call at its end.
  EXPECT_TRUE(t.peer_->closed());
  EXPECT_TRUE(t.client_->closed());

  for (const char* title :
       {"Task 1: Stopping HA-services ... completed", "Task 2: Check datalink config ... completed",
        "Task 3: Re-generating DB config ... completed", "Task 4: Update replication ... completed",
        "Task 5: Updating HA scripts ... completed", "Task 6: Upgrading HA suites ... completed",
        "Task 7: Refreshing HA generated config ... completed",
        "Task 8: starting Nimvex HA service ... completed",
        "Task 9: checking all services status ... completed"}) {
    EXPECT_THAT(t.task_lines_, HasSubstr(title));
  }
  // The fake clock adds up the requested sleep, so the wait is checked without spending it.
  EXPECT_EQ(t.clock_.slept(), std::chrono::seconds(5));
  EXPECT_THAT(t.shown_, HasSubstr("\nStart upgrading HA suites ...\n\n"));
  EXPECT_THAT(t.shown_, HasSubstr("checking and granting nimvex_ha privileges ...\n"));
  EXPECT_THAT(t.shown_, HasSubstr("Waiting 5 seconds for Nimvex HA services to start...\n"));
  EXPECT_THAT(t.shown_, HasSubstr("\nnimvex-ha.service status: "));
  EXPECT_THAT(t.shown_, HasSubstr("keepalived.service status: "));
  EXPECT_THAT(t.shown_, HasSubstr("\nOK, upgrade HA completed.\n\nHints:\n"
                                  "- Stop server with:   pavra2 stop-node,\n"
                                  "- Start server with:  pavra2 start-node,\n"
                                  "- Get HA status with: pavra2 status\n"));
  // The key login probe got the default exit code 0, so the hint has to stay out.
  EXPECT_THAT(t.shown_, Not(HasSubstr("Please also setup SSH pubkey-login")));
  EXPECT_THAT(t.shown_, Not(HasSubstr("Skipped")));
}

// Each case breaks one precondition and leaves the others met, so the message shows which check
// refused. The checks run in the order record, data link options, unit file, own executable, and
// all of them come before the peer session is opened.
TEST(UpgradeHaTest, RefusesBeforeAnyChange) {
  struct Case {
    const char* name;
    std::function<void(UpgradeRun&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"no install record",
       [](UpgradeRun& t) { t.record_ = Fail(Error("open /etc/pavra2.conf: no such file")); },
       "open /etc/pavra2.conf: no such file\nplease use 'install-ha' instead.\n"},
      {"new data link without -gencfg",
       [](UpgradeRun& t) {
         t.options_.dataLink = "eth2";
         // The fixture's dbPass stays set, so -gencfg is the one thing that is lacking.
         t.options_.genCfg = false;
       },
       "\n'-gencfg' must be 'true' when setting new datalink.\n"},
      {"new data link without -dbpass",
       [](UpgradeRun& t) {
         t.options_.dataLink = "eth2";
         // genCfg is still true from the fixture, so the run gets past the first check and stops
         // at the password.
         t.options_.dbPass = "";
       },
       "\n'-dbpass' is not set while new datalink is given, this may cause error."},
      {"mini platform without a data link (mode written in capitals)",
       [](UpgradeRun& t) {
         t.args_.DataLink = "";
         t.record_ = t.args_;
         // The run compares the mode with "mini", so this also requires that capitals and the line
         // end are dropped when it is read.
         t.local_["here: ui mode"] = FakeRunner::Exited(0, "MINI\n");
       },
       "\ndatalink config not found, please give a new value with '-datalink' option.\n"},
      {"not an HA node", [](UpgradeRun& t) { ASSERT_TRUE(t.fs_.Remove(kHaServiceUnitFile)); },
       "Not in HA environment (no HA service found). Quit."},
      {"the installed tool itself",
       [](UpgradeRun& t) {
         // The installed file, reached under another name.
         t.fs_.Put("/usr/local/bin/pavra2", "binary");
         ASSERT_TRUE(t.fs_.MakeDirs("/opt/nimvex-ha-2.1", 0755));
         // A hard link gives one file two names, so comparing paths would not reveal that the
         // running tool is the installed one. link() works on the real file system, hence the
         // translation to host paths.
         ASSERT_EQ(::link(t.fs_.HostPath("/usr/local/bin/pavra2").c_str(),
                          t.fs_.HostPath("/opt/nimvex-ha-2.1/pavra2").c_str()),
                   0);
       },
       "ERROR: you are installing /usr/local/bin/pavra2 to /usr/local/bin/pavra2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRun t;
    c.arrange(t);

    Status st = t.Upgrade();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // Only the record and the platform's UI mode were read; the peer was
    // never reached.
    for (const std::string& entry : t.log_) {
      // With a missing record the run ends before the UI mode is asked for, so the second entry is
      // allowed but not required.
      EXPECT_THAT(entry, AnyOf(::testing::Eq("0 record"), ::testing::Eq("0 here: ui mode")));
    }
    // The runner's list also holds commands that LocalLabel leaves out of the log, so this catches
    // a change the log would not show.
    for (const std::string& line : t.runner_.command_lines()) {
      EXPECT_THAT(line, HasSubstr("ui_mode"));
    }
    EXPECT_THAT(t.peer_->commands(), IsEmpty());
    EXPECT_EQ(t.tasks_.idx(), 0);
  }
}

// The connection error carries the password in its text. The run masks it before returning the
// error, and the monitor must not have been stopped yet.
TEST(UpgradeHaTest, AnUnreachablePeerEndsItBeforeTheFirstTaskWithoutItsPassword) {
  UpgradeRun t;
  t.options_.peerPass = "ssh-s3cret";
  t.open_peer_ = Failf("SSH login failed: connect operator:ssh-s3cret@198.51.100.12:2222: refused");
  Status st = t.Upgrade();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "SSH login failed: connect operator:******@198.51.100.12:2222: refused");
  EXPECT_EQ(t.tasks_.idx(), 0);
  // Looks at all recorded commands, since a stop of the monitor must not appear in any form.
  EXPECT_THAT(t.runner_.command_lines(), Not(Contains(HasSubstr("systemctl"))));
}

// One failure for each step after the monitor was stopped. For the seams, want serves both as the
// injected message and as the expected one.
TEST(UpgradeHaTest, AFailingStepEndsTheRunWithItsErrorAndLeavesTheMonitorStopped) {
  struct Case {
    const char* step;  // the failing seam or peer command
    std::string want;  // the error's beginning
    std::string task_line;  // empty: a step between tasks
    const char* last_logged;
  };
  const Case cases[] = {
      {"addresses", "get remote device eth1 info: ", "Task 2: Check datalink config ... failed",
       "2 here: addresses of eth1 (IPv4)"},
      {"db config", "restart DB failed: timeout", "Task 3: Re-generating DB config ... failed",
       "3 db config"},
      {"open client", "get Ssh Client 198.51.100.12 fail: connection refused", "",
       "3 open client nvx@198.51.100.12:2222"},
      {"grant", "grant privileges on remote failed: access denied", "", "3 grant"},
      {"update replication", "stop peer db replication failed: gone",
       "Task 4: Update replication ... failed", "4 update replication"},
      {"scripts", "write remote vimpeer: disk full", "Task 5: Updating HA scripts ... failed",
       "5 scripts"},
      {"binaries", "copy nimvex-hamon to peer: disk full",
       "Task 6: Upgrading HA suites ... failed", "6 binaries"},
      {"refresh", "prepare peer HA generated config: keepalived config test failed",
       "Task 7: Refreshing HA generated config ... failed", "7 refresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    UpgradeRun t;
    std::string step = c.step;
    // The address check is not a seam, so it fails through the peer's answer to the command. This
    // answer has to take the place of the one set in the constructor.
    if (step == "addresses") {
      t.peer_->On("ip -4 addr show",
                  FakeSshClient::Exited(1, "", "Device \"eth1\" does not exist."));
    } else if (step == "open client") {
      t.open_client_ = Failf("connection refused");
    } else {
      t.failures_[step] = c.want;
    }

    Status st = t.Upgrade();
    ASSERT_FALSE(st);
    // The beginning is compared because the address error goes on with the device's own message.
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.want));
    // Opening the library connection and granting privileges run between tasks, so no task line
    // reports their failure.
    if (!c.task_line.empty()) {
      EXPECT_THAT(t.task_lines_, HasSubstr(c.task_line));
    }
    ASSERT_THAT(t.log_, Not(IsEmpty()));
    // Every seam logs itself before it fails, so the failing step must be the last entry; a later
    // one would mean the run went on.
    EXPECT_EQ(t.log_.back(), c.last_logged);
    // The monitor stays stopped on both nodes.
    EXPECT_THAT(t.log_, Contains("1 here: stop monitor"));
    EXPECT_THAT(t.log_, Not(Contains(HasSubstr("start monitor"))));
    EXPECT_THAT(t.PeerSteps(), Not(Contains("start monitor")));
    // Holds for every early return, because the guard is set up as soon as the session is open.
    EXPECT_TRUE(t.peer_->closed());
  }
}

// The start runs on both nodes and a failure on the peer alone is enough to fail the task. The log
// shows that this node's start was issued too, and that the status check of task 9 never began.
TEST(UpgradeHaTest, AMonitorThatDoesNotStartOnThePeerFailsItsTask) {
  UpgradeRun t;
  t.peer_->On("systemctl start nimvex-ha", FakeSshClient::Exited(1, "", "unit masked"));
  Status st = t.Upgrade();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("remote command: systemctl: "));
  EXPECT_THAT(t.task_lines_, HasSubstr("Task 8: starting Nimvex HA service ... failed"));
  EXPECT_EQ(t.log_.back(), "8 here: start monitor");
}

// A skipped task counts as done: the run goes on and still starts the monitor. Each case names the
// texts that must be shown and the log entries that must be missing.
TEST(UpgradeHaTest, WithoutWhatTheyNeedTheOptionalTasksAreSkipped) {
  struct Case {
    const char* name;
    std::function<void(UpgradeRun&)> arrange;
    std::vector<std::string> skipped;
    std::vector<std::string> not_run;
  };
  const Case cases[] = {
      {"no data link, no -gencfg, no -dbpass",
       [](UpgradeRun& t) {
         t.args_.DataLink = "";
         t.record_ = t.args_;
         // Fresh options turn off -gencfg and clear -dbpass together, so all three optional tasks
         // are skipped in one run.
         t.options_ = UpgradeHaOptions{};
       },
       {"Skipped due to datalink not given.\n", "Skipped due to '-gencfg=false'\n",
        "Skipped due to datalink is not set or db pass is not given.\n"},
       {"addresses of", "db config", "update replication"}},
      // The privilege repair may find root's password by itself; the
      // replication is still left alone without the operator's -dbpass.
      {"recorded data link without -dbpass",
       [](UpgradeRun& t) {
         t.options_.dbPass = "";
         // DbRootPass is filled in by the time the replication task decides, yet the task must go
         // by the option and stay skipped.
         t.grant_sets_password_ = true;
       },
       {"Skipped due to datalink is not set or db pass is not given.\n"},
       {"update replication"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRun t;
    c.arrange(t);
    Status st = t.Upgrade();
    ASSERT_TRUE(st) << st.error().message();
    for (const std::string& text : c.skipped) EXPECT_THAT(t.shown_, HasSubstr(text));
    for (const std::string& step : c.not_run) {
      EXPECT_THAT(t.log_, Not(Contains(HasSubstr(step))));
    }
    EXPECT_THAT(t.log_, Contains("8 here: start monitor"));
  }
  // Without a data link the scripts and the monitor's unit name the nodes'
  // own addresses as the databases', as install-ha wrote them.
  UpgradeRun t;
  t.args_.DataLink = "";
  // Both addresses are emptied so that the values found below can only come from the run's
  // defaults, masterIp for this node and slaveIp for the peer.
  t.args_.dbThisIp = "";
  t.args_.dbPeerIp = "";
  t.record_ = t.args_;
  ASSERT_TRUE(t.Upgrade());
  ASSERT_TRUE(t.scripts_seen_);
  EXPECT_EQ(t.scripts_seen_->dbThisIp, "198.51.100.11");
  EXPECT_EQ(t.scripts_seen_->dbPeerIp, kPeer);
}

TEST(UpgradeHaTest, ANewDataLinkBecomesTheDatabaseAddressesInTheVipsFamily) {
  struct Case {
    const char* vip;
    const char* lookup;
    const char* this_ip;
    const char* peer_ip;
  };
  const Case cases[] = {
      {"198.51.100.10", "2 here: addresses of eth2 (IPv4)", "203.0.113.11", "203.0.113.12"},
      {"fd00:1::10", "2 here: addresses of eth2 (IPv6)", "fd00:2::11", "fd00:2::12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vip);
    UpgradeRun t;
    t.args_.VirtualIP = c.vip;
    t.record_ = t.args_;
    // Overrides the recorded eth1. The fixture's genCfg and dbPass meet the conditions for giving
    // a new link.
    t.options_.dataLink = "eth2";
    Status st = t.Upgrade();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(t.log_, Contains(c.lookup));
    // The replication step must see the new link, both addresses and the password at once, since
    // it gets them in a single InstallArgs.
    ASSERT_TRUE(t.seen_);
    EXPECT_EQ(t.seen_->DataLink, "eth2");
    EXPECT_EQ(t.seen_->dbThisIp, c.this_ip);
    EXPECT_EQ(t.seen_->dbPeerIp, c.peer_ip);
    EXPECT_EQ(t.seen_->DbRootPass, "r00t-pw");
    EXPECT_TRUE(t.rep_has_library_connection_);
    ASSERT_TRUE(t.saved_);
    // The new link has to reach the saved record, from which a later run recovers its arguments.
    EXPECT_EQ(t.saved_->DataLink, "eth2");
    EXPECT_EQ(t.saved_->dbThisIp, c.this_ip);
  }
  // The peer's firewall lets this node in over the new link.
  UpgradeRun t;
  t.options_.dataLink = "eth2";
  ASSERT_TRUE(t.Upgrade());
  EXPECT_THAT(t.peer_->commands(), Contains(AllOf(HasSubstr("iptables"), HasSubstr("203.0.113.11"))));
}

// With key login the peer session has no library client, while replication and the peer's log
// directory need one. The run therefore wraps the separately opened connection for those two
// steps.
TEST(UpgradeHaTest, APasswordLessPeerSessionStillGetsALibraryConnectionWhereOneIsNeeded) {
  UpgradeRun t;
  t.key_login_only_ = true;
  // The peer's addresses are now asked for through the system's ssh, so the answer has to come
  // from runner_; peer_ is not used in this run.
  t.runner_.On("addr show", 0, "    inet 203.0.113.12/24 scope global eth1\r\n");
  Status st = t.Upgrade();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(t.rep_has_library_connection_);
  EXPECT_THAT(t.client_->commands(), Contains(HasSubstr("/var/log/pavra2")));
  // The peer session's own commands went through the system's ssh.
  EXPECT_THAT(t.runner_.command_lines(),
              Contains(AllOf(HasSubstr("ssh"), HasSubstr("systemctl stop nimvex-ha"))));
}

// The log directories are prepared last, after the completion message. A failure there makes the
// command return an error although the services have been started and the message was already
// shown.
TEST(UpgradeHaTest, TheEndHintsAtKeyLoginAndFailsWhenThePeersLogDirectoryCannotBeMade) {
  UpgradeRun t;
  // A failed probe only adds the hint; it does not end the run.
  t.local_["key login probe"] = FakeRunner::Exited(255, "", "Permission denied (publickey).");
  t.client_->On("/var/log/pavra2", FakeSshClient::Exited(1, "", "read-only file system"));
  Status st = t.Upgrade();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("initialize remote loggerDir failed, "));
  EXPECT_THAT(t.shown_, HasSubstr("\nOK, upgrade HA completed.\n"));
  EXPECT_THAT(t.shown_, HasSubstr("Please also setup SSH pubkey-login between 198.51.100.11 and "
                                  "198.51.100.12\n"));
}

}  // namespace
}  // namespace nvx
