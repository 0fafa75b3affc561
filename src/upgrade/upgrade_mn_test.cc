/*
 * Drives upgradeMn against a faked runner, SSH client and set of seams, and judges it mainly by
 * the order of what it tried to do. Recording wrappers around the fakes write local commands, peer
 * commands and most seam calls into one Events list, so a test can say that a step on one node
 * came before a step on the other. The fixture starts as a healthy pair whose prechecks pass, and
 * a test changes what it needs before calling Upgrade. Standard output and the log file are kept
 * for checking too. The last two tests need no fixture and check the command words and the
 * installer kind directly.
 */
#include "upgrade/upgrade_mn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/logger.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "scripts/systemctl_script.h"
#include "upgrade/upgrade_mn_installer.h"

namespace nvx {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeRunner;
using testing::FakeSshClient;

constexpr char kLocalIp[] = "198.51.100.1";
constexpr char kPeerIp[] = "198.51.100.2";
constexpr char kVip[] = "198.51.100.10";
// The quote and the blank inside would break a command line that took the password without
// quoting.
constexpr char kSecret[] = "r00t'pw s3cret";

// Every command here and on the peer, and every seam call, in one order.
class Events {
 public:
  // The lock keeps the list whole if commands are recorded from more than one thread.
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy, so a caller can walk it without holding the lock.
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Where the first event that contains `needle` stands; -1 when none does.
  int At(const std::string& needle) const {
    // Only the first match counts, so a needle that also fits an earlier event reports that
    // earlier place.
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  bool Any(const std::string& needle) const { return At(needle) >= 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Records before it runs, so a command that is made to fail is in the list as well. The "local: "
// prefix tells it from the peer's commands.
class RecordingRunner : public CommandRunner {
 public:
  RecordingRunner(FakeRunner& inner, Events& events) : inner_(inner), events_(events) {}
  ExecResult Run(const ExecRequest& request) override {
    events_.Add("local: " + testing::CommandLine(request));
    return inner_.Run(request);
  }

 private:
  FakeRunner& inner_;
  Events& events_;
};

// The peer's counterpart. Only the command text is recorded; what is sent as its input has to be
// looked up in the inner client's calls.
class RecordingClient : public SshClient {
 public:
  RecordingClient(std::shared_ptr<FakeSshClient> inner, Events& events)
      : inner_(std::move(inner)), events_(events) {}
  RemoteRun Exec(const std::string& command, std::istream& input,
                 const OutputSink& on_stdout) override {
    events_.Add("peer: " + command);
    return inner_->Exec(command, input, on_stdout);
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<FakeSshClient> inner_;
  Events& events_;
};

// The current directory moved for the life of the object.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    char buf[4096];
    // Falls back to the root directory if the current one cannot be read, so the destructor has
    // somewhere to return to.
    saved_ = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDirectory() { (void)chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

// The members are public because the case table in RefusesBeforeAnyEffect changes them through a
// reference from plain lambdas.
class UpgradeMnTest : public ::testing::Test {
 public:
  UpgradeMnTest() {
    // Without this unit file the command refuses at its first check.
    fs_.Put(kHaMonitorUnitPath, "[Unit]\n");
    // The leading "#" makes this an installer.bin rather than an image.
    installer_ = tmp_.Write("installer.bin", "#!/bin/bash\necho installer\n");
    runner_.On("--precheck", 0, "Checking ...\npre-upgrade checks passed\n");
    // The peer's precheck result is taken from the last line, not from the exit code: the failing
    // case below also exits with 0 but ends in __PAVRA2_RC__=1.
    client_->On("--precheck",
                FakeSshClient::Exited(
                    0, "Checking ...\r\npre-upgrade checks passed\r\n__PAVRA2_RC__=0\r\n"));
    // These values pass the sanity check; a stopped SQL thread or a sync time of 12 is enough to
    // fail it.
    health_.PeerReachable = health_.VipReachable = true;
    health_.SlaveIoRunning = health_.SlaveSqlRunning = true;
    health_.DbSyncTime = 0;

    seams_.installArgs = [this]() -> Result<InstallArgs> {
      events_.Add("seam: install args");
      // Read when the seam is called, so a test can set the error after the fixture is built.
      if (!args_error_.empty()) return Failf("{}", args_error_);
      InstallArgs a;
      a.execUser = "nimvex";
      // The node info below carries no port, so a 2222 in a later event shows that it was taken
      // over from here.
      a.slavePort = 2222;
      a.VirtualIP = kVip;
      return a;
    };
    seams_.nodeInfo = []() -> Result<NodeInfo> {
      NodeInfo f;
      f.LocalIp = kLocalIp;
      f.PeerIp = kPeerIp;
      f.VirtualIp = kVip;
      return f;
    };
    seams_.haStatus = [this]() -> Result<HaStatus> {
      events_.Add("seam: ha status");
      return health_;
    };
    seams_.connect = [this](const std::string& password, const std::string& host,
                            int port) -> Result<SshClientWrapper> {
      // The peer's password is written out as received; in these tests it is left empty.
      events_.Add(fmt::format("seam: connect {}:{} password={}", host, port, password));
      // Wraps whatever client_ holds at the time of the call, which lets a test put in a fresh
      // client between two runs.
      return NewSshWrapper(std::make_shared<RecordingClient>(client_, events_), false, "nimvex",
                           host, port);
    };
    seams_.checkStopped = [this](const NodeInfo& facts) {
      // The port is recorded with the address to show that the facts passed on are the completed
      // ones.
      events_.Add(fmt::format("seam: check stopped {}:{}", facts.PeerIp, facts.PeerPort));
      return Status(Ok());
    };
    // The single quotes are part of the returned text and must still be there when the command
    // reaches the shell.
    seams_.vipConfigCommand = [](const std::string& vip) {
      return fmt::format("nimvex-ctl configure 'nimvex.vip={0}' 'DB.url=jdbc:mysql://{0}:3306'",
                         vip);
    };
    seams_.configUi = [this](const InstallArgs& a, SshClientWrapper&) {
      events_.Add("seam: config ui " + a.VirtualIP);
      return Status(Ok());
    };
    seams_.confirm = [this](const std::string& prompt) {
      events_.Add("seam: confirm " + prompt);
      return answer_;
    };
    // gtest's fatal assertions cannot be used in a constructor, so the result is tested again
    // before it is used.
    Result<std::function<void()>> restore = InitializeAndConfigureLogger(tmp_.Join("pavra2.log"));
    EXPECT_TRUE(restore);
    if (restore) restore_log_ = *restore;
  }
  // Runs before the members are destroyed, so the logger's earlier setup is back before the
  // temporary directory with the log goes away.
  ~UpgradeMnTest() override {
    if (restore_log_) restore_log_();
  }

  // An empty installer stands for the fixture's installer.bin, so a test that only cares about the
  // flow can call this without options.
  Status Upgrade(UpgradeMnOptions o = {}) {
    if (o.installer.empty()) o.installer = installer_;
    testing::CaptureStdout out;
    Status st = upgradeMn(o, seams_);
    shown_ = out.text();
    return st;
  }
  // Gives the whole log so far, including earlier runs in the same test.
  std::string Log() {
    std::ifstream in(tmp_.Join("pavra2.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The events stand in this order (each needle's first occurrence).
  void ExpectOrder(const std::vector<std::string>& needles) {
    // Starting at -1 makes a missing needle fail too, since -1 is not greater than -1. Taking the
    // maximum keeps the last good place: for 3, -1, 2 both the second and the third are reported.
    int last = -1;
    for (const std::string& n : needles) {
      int at = events_.At(n);
      EXPECT_GT(at, last) << "\"" << n << "\" out of order in:\n" << Dump();
      last = std::max(last, at);
    }
  }
  std::string Dump() {
    std::string text;
    for (const std::string& e : events_.all()) text += e + "\n";
    return text;
  }
  // stop-node is the first command that disturbs a running node and nimvex-ctl the one that
  // changes its settings, so neither may appear on a path that ended early.
  void ExpectNothingStopped() {
    EXPECT_FALSE(events_.Any("stop-node")) << Dump();
    EXPECT_FALSE(events_.Any("nimvex-ctl")) << Dump();
    EXPECT_FALSE(events_.Any(" -u -P")) << Dump();
  }

  // The order of these members matters: the file system lives in the temporary directory, the
  // recorder refers to the runner and the events, and the system points at the recorder and the
  // file system. Destruction runs the other way round.
  testing::TempDir tmp_;
  testing::RootedFileSystem fs_{tmp_.Join("root")};
  Events events_;
  FakeRunner runner_;
  RecordingRunner recorder_{runner_, events_};
  ScopedSystem system_{{&recorder_, &fs_, nullptr, nullptr}};
  std::shared_ptr<FakeSshClient> client_ = std::make_shared<FakeSshClient>();
  UpgradeMnSeams seams_;
  HaStatus health_;
  std::string args_error_;
  bool answer_ = true;
  std::string installer_;
  std::string shown_;
  std::function<void()> restore_log_;
};

TEST_F(UpgradeMnTest, InstallerBinUpgradesBothNodesInOrder) {
  UpgradeMnOptions o;
  o.installer = installer_;
  // The outer blanks have to be trimmed while the one inside stays, so the environment below must
  // hold exactly kSecret.
  o.dbRootPw = std::string("  ") + kSecret + " ";
  o.skipPjnum = true;
  Status st = Upgrade(o);
  ASSERT_TRUE(st) << st.error().message() << "\n" << Dump();

  const std::string& bin = installer_;
  // Needles without a "local: " or "peer: " prefix match on either node, so this fixes the order
  // of the steps; the loop after it checks that both nodes took part.
  ExpectOrder({
      "seam: install args",
      "seam: ha status",
      "seam: connect 198.51.100.2:2222 password=",
      "/bin/cat > /tmp/scpTmpFile",  // the installer copied to the peer
      "local: sudo bash " + bin + " -u --precheck",
      "peer: sudo bash -c \"(if command -v timeout",
      "seam: confirm \nWARNING: start upgrade? [yes/No]: ",
      "local: sudo bash -c /usr/local/bin/pavra2 stop-node",
      "peer: sudo bash -c \"/usr/local/bin/pavra2 stop-node\"",
      "seam: check stopped 198.51.100.2:2222",
      "configure DB.url=jdbc:mysql://127.0.0.1:3306",
      "config_ui --db-url jdbc:mysql://127.0.0.1:3306",
      "local: sudo --preserve-env=MYSQL_PASS bash -c exec 'bash' '" + bin + "' '-u' '-P'",
      "peer: sudo 'bash' '-c' 'IFS= read -r MYSQL_PASS",
      "nimvex-ctl configure 'nimvex.vip=198.51.100.10'",
      "seam: config ui 198.51.100.10",
      "sync",
      "/usr/local/bin/pavra2 start-node",
  });
  // Each node gets the two configurations, the sync and the start.
  for (const std::string& what :
       {std::string("configure DB.url=jdbc:mysql://127.0.0.1:3306"),
        std::string("config_ui --db-url"), std::string("configure 'nimvex.vip=198.51.100.10'"),
        std::string("start-node")}) {
    // Two forms are tried because start-node belongs to the installed tool and the configurations
    // to nimvex-ctl.
    EXPECT_TRUE(events_.Any("local: sudo bash -c nimvex-ctl " + what) ||
                events_.Any("local: sudo bash -c /usr/local/bin/pavra2 " + what))
        << what << "\n"
        << Dump();
    EXPECT_TRUE(events_.Any("peer: sudo bash -c \"nimvex-ctl " + what) ||
                events_.Any("peer: sudo bash -c \"/usr/local/bin/pavra2 " + what))
        << what << "\n"
        << Dump();
  }

  // The installer's words, trimmed password in the -P place, both nodes.
  std::vector<ExecRequest> requests = runner_.requests();
  // Finds the upgrade among the local requests by its shape: sudo, the preserved variable, bash,
  // -c, and a fifth word that begins with "exec ".
  auto local = std::find_if(requests.begin(), requests.end(), [](const ExecRequest& r) {
    return r.argv.size() == 5 && r.argv[4].rfind("exec ", 0) == 0;
  });
  ASSERT_NE(local, requests.end());
  EXPECT_EQ(local->argv[4], "exec 'bash' '" + bin +
                                "' '-u' '-P' \"$MYSQL_PASS\" '-I' '198.51.100.1' "
                                "'--skip-pjnum' '-F'");
  EXPECT_EQ(local->env.at("MYSQL_PASS"), kSecret);
  // The file's content travels as input to a peer command, so it is searched for in the client's
  // calls and not in the events.
  bool password_file = false;
  for (const FakeSshClient::Call& c : client_->calls()) {
    if (c.input == std::string(kSecret) + "\n") password_file = true;
  }
  EXPECT_TRUE(password_file) << "the peer reads the password from a private file";

  // The password stands on no command line, is never shown, never logged.
  for (const std::string& e : events_.all()) EXPECT_THAT(e, Not(HasSubstr("s3cret")));
  // Only the tail of the password is searched for: quoting could rewrite the part with the quote
  // mark and hide a leak of the whole, while this part stays the same.
  EXPECT_THAT(shown_, Not(HasSubstr("s3cret")));
  std::string log = Log();
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  // The blank after "[Info]:" is there because this line goes straight to the log; lines from
  // InfoLine have none.
  EXPECT_THAT(log, HasSubstr("[Info]: Upgrade remote command: bash " + bin +
                             " -u -I 198.51.100.2 -F --skip-pjnum -P ******\n"));
  EXPECT_THAT(log, HasSubstr("[Info]: precheck gate local=PRECHECK_SUCCESS(rc=0) "
                             "remote=PRECHECK_SUCCESS(rc=0) canContinue=true"));
  EXPECT_THAT(log, HasSubstr("[Info]:Upgrade completed. Starting MN on both nodes..."));
  // Both prechecks passed, so the warning about an unsupported precheck must be absent.
  EXPECT_THAT(log, Not(HasSubstr("[Warn]")));
  EXPECT_THAT(log, Not(HasSubstr("[Error]")));
  EXPECT_THAT(shown_, HasSubstr("Node information:\n  local Ip: 198.51.100.1\n   peer Ip: "
                                "198.51.100.2\n  peer SSH: 2222\nvirtual Ip: 198.51.100.10\n"));
  EXPECT_FALSE(events_.Any("./check")) << "installer.bin skips the image's check step";
  // Shows that the connection is closed at the end of a successful run as well.
  EXPECT_TRUE(client_->closed());
}

// Reading through the seams is allowed in these cases; a command on either node or a connection to
// the peer is not.
TEST_F(UpgradeMnTest, RefusesBeforeAnyEffect) {
  struct Case {
    const char* name;
    std::function<void(UpgradeMnTest&, UpgradeMnOptions&)> arrange;
    const char* message;
  } cases[] = {
      {"not an HA node",
       [](UpgradeMnTest& t, UpgradeMnOptions&) { (void)t.fs_.Remove(kHaMonitorUnitPath); },
       "Not in HA environment (no HA service found). Quit."},
      {"an empty installer",
       [](UpgradeMnTest& t, UpgradeMnOptions& o) { o.installer = t.tmp_.Write("empty.bin", ""); },
       "EOF"},
      {"a missing installer",
       [](UpgradeMnTest& t, UpgradeMnOptions& o) { o.installer = t.tmp_.Join("none.bin"); },
       "No such file or directory"},
      {"an image with grayscale",
       [](UpgradeMnTest& t, UpgradeMnOptions& o) {
         // The first byte is zero and not "#", which is all that makes this an image. The refusal
         // has to come before the extraction, whose mktemp would show up as a local command.
         o.installer = t.tmp_.Write("nimvex.iso", std::string(16, '\0') + "CD001");
         o.grayscale = true;
       },
       "is iso, 'grayscale' is not supported. Quit."},
      {"no install record",
       [](UpgradeMnTest& t, UpgradeMnOptions&) { t.args_error_ = "open /etc/pavra2.conf"; },
       "retrieve install info: open /etc/pavra2.conf"},
      {"the peer's SQL thread stopped",
       [](UpgradeMnTest& t, UpgradeMnOptions&) { t.health_.SlaveSqlRunning = false; },
       "Sanity check failed, please check 'pavra2 status'."},
      {"replication behind",
       [](UpgradeMnTest& t, UpgradeMnOptions&) { t.health_.DbSyncTime = 12; },
       "Sanity check failed, please check 'pavra2 status'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeMnTest& t = *this;
    // The cases share one fixture, so what an earlier case removed or changed is put right before
    // the next is arranged.
    fs_.Put(kHaMonitorUnitPath, "[Unit]\n");
    args_error_.clear();
    health_.SlaveSqlRunning = true;
    health_.DbSyncTime = 0;
    UpgradeMnOptions o;
    o.installer = installer_;
    c.arrange(t, o);
    // Events pile up over the cases; the loop below looks only at those added by this one.
    size_t before = events_.all().size();
    Status st = Upgrade(o);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.message));
    std::vector<std::string> after = events_.all();
    for (size_t i = before; i < after.size(); ++i) {
      // rfind with position 0 tests for a prefix: it gives 0 only when the event starts with
      // "seam: ".
      EXPECT_EQ(after[i].rfind("seam: ", 0), 0u) << "ran " << after[i];
      EXPECT_THAT(after[i], Not(HasSubstr("connect"))) << "connected to the peer";
    }
    EXPECT_THAT(Log(), HasSubstr("[Error]:" + st.error().message() + "\n"));
  }
  // Checked once after the loop, because no case may have reached the peer.
  EXPECT_TRUE(client_->calls().empty());
}

TEST_F(UpgradeMnTest, AFailedPrecheckStopsWithTheGateReport) {
  // Takes the place of the fixture's passing answer for the same needle. The exit code stays 0, so
  // the refusal rests on the last line alone.
  client_->On("--precheck",
              FakeSshClient::Exited(0, "Checking ...\r\nschema is locked\r\n__PAVRA2_RC__=1\r\n"));
  Status st = Upgrade();
  ASSERT_FALSE(st);
  // The node that passed has its output left out, while the failed one shows it without the result
  // line.
  EXPECT_EQ(st.error().message(),
            "installer precheck gate failed.\n"
            "\n--- Local node (198.51.100.1) ---\n"
            "status=PRECHECK_SUCCESS rc=0 msg=precheck passed\n"
            "(installer output omitted for this node; see status/rc above)\n"
            "\n--- Peer node (198.51.100.2) ---\n"
            "status=PRECHECK_FAILED rc=1 msg=precheck failed or output not recognized\n"
            "stdout:\nChecking ...\r\nschema is locked\n");
  ExpectNothingStopped();
  // The gate comes before the question, so the operator is not asked about an upgrade that cannot
  // go on.
  EXPECT_FALSE(events_.Any("seam: confirm"));
  EXPECT_THAT(Log(), HasSubstr("canContinue=false"));
}

TEST_F(UpgradeMnTest, AnInstallerWithoutThePrecheckOptionGoesOnWithAWarning) {
  // Only the local node lacks the option, which shows that one unsupported precheck beside a
  // passed one still opens the gate.
  runner_.On("--precheck", 1, "", "getopt: unrecognized option '--precheck'\n");
  Status st = Upgrade();
  ASSERT_TRUE(st) << st.error().message();
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("local=UNSUPPORTED_PRECHECK(rc=1) remote=PRECHECK_SUCCESS(rc=0) "
                             "canContinue=true"));
  EXPECT_THAT(log, HasSubstr("[Warn]: installer does not support --precheck on at least one "
                             "node; continue upgrading without precheck on that node"));
  // Without a password the words go to sudo directly, so the local event has no quotes; on the
  // peer they are quoted into one line.
  EXPECT_TRUE(events_.Any("local: sudo bash " + installer_ + " -u -I 198.51.100.1 -F"));
  EXPECT_TRUE(events_.Any("peer: sudo 'bash' '" + installer_ + "' '-u' '-I' '198.51.100.2' '-F'"));
  EXPECT_TRUE(events_.Any("start-node"));
}

TEST_F(UpgradeMnTest, AFailedPrecheckRunIsItsOwnError) {
  // ssh uses 255 for its own failures. This must come out as a precheck that could not be run and
  // not as a gate report.
  client_->On("--precheck", FakeSshClient::Exited(255, "", "connection lost"));
  Status st = Upgrade();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("run remote installer precheck failed: "));
  ExpectNothingStopped();
}

TEST_F(UpgradeMnTest, NoAtTheQuestionChangesNothing) {
  answer_ = false;
  Status st = Upgrade();
  // Declining is a success: the status is Ok and the log gets an information line.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(shown_, HasSubstr("Cancelled.\n"));
  EXPECT_THAT(Log(), HasSubstr("[Info]:Cancelled."));
  ExpectNothingStopped();

  client_ = std::make_shared<FakeSshClient>();  // the first run closed its connection
  client_->On("--precheck",
              FakeSshClient::Exited(0, "pre-upgrade checks passed\n__PAVRA2_RC__=0\n"));
  UpgradeMnOptions yes;
  yes.yes = true;
  // The first run did ask, so only events after this point can show that -yes skips the question.
  size_t before = events_.all().size();
  Status again = Upgrade(yes);
  ASSERT_TRUE(again) << again.error().message();
  std::vector<std::string> after = events_.all();
  EXPECT_TRUE(std::none_of(after.begin() + before, after.end(), [](const std::string& e) {
    return e.rfind("seam: confirm", 0) == 0;
  })) << "-yes asks nothing";
  EXPECT_TRUE(events_.Any("start-node"));
}

TEST_F(UpgradeMnTest, AFailureAfterTheStopLeavesBothNodesStopped) {
  // The quoted form occurs only in the upgrade command built for a password. The precheck passes a
  // bare -u and so still gets its passing answer.
  runner_.On(" '-u' ", 1, "", "wrong database root password\n");
  UpgradeMnOptions o;
  // A password is needed here, because without one the upgrade command would have no quotes and
  // the needle above would not match.
  o.dbRootPw = kSecret;
  Status st = Upgrade(o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upgrade local MN failed: exit status 1");
  EXPECT_TRUE(events_.Any("stop-node"));
  // With a password the peer's upgrade starts with this text, so its absence shows that the
  // failure came first.
  EXPECT_FALSE(events_.Any("peer: sudo 'bash' '-c'")) << "the peer is not upgraded";
  EXPECT_FALSE(events_.Any("start-node"));
  // The VIP configuration was not reached either, so the database settings stay on loopback.
  EXPECT_FALSE(events_.Any("nimvex.vip"));
  EXPECT_THAT(Log(), HasSubstr("[Error]:upgrade local MN failed: exit status 1\n"));
}

TEST_F(UpgradeMnTest, AnImageRunsItsOwnScriptsWithoutPrecheck) {
  testing::TempDir work;
  // Declared after the directory, so the old current directory is restored before this one is
  // removed.
  InDirectory in(work.path());
  // What the copies out of the mounted image leave here.
  work.Write("nimvex-upgrade", "echo upgrade\n");
  // The runner only pretends to copy, yet the transfer to the peer reads these files, so they have
  // to exist.
  work.Write("check", "echo check\n");
  std::string image = tmp_.Write("nimvex.iso", std::string(32, '\0') + "CD001");
  // The newline is what mktemp really prints; the commands expected below carry the path without
  // it.
  runner_.On("mktemp", 0, "/tmp/nxdvdAbC12345\n");

  UpgradeMnOptions o;
  o.installer = image;
  o.dbRootPw = kSecret;
  Status st = Upgrade(o);
  ASSERT_TRUE(st) << st.error().message() << "\n" << Dump();

  // Quoted where the path passes through a shell. The local check gets it as a plain argument and
  // is expected without quotes.
  std::string q = "'" + image + "'";
  ExpectOrder({
      "local: sudo bash -c mktemp -d",
      "local: sudo bash -c mount -oloop " + q + " '/tmp/nxdvdAbC12345'",
      "local: sudo bash -c cp -f -- '/tmp/nxdvdAbC12345/scripts/nimvex-upgrade' './nimvex-upgrade'",
      "local: sudo bash -c cp -f -- '/tmp/nxdvdAbC12345/scripts/check' './check'",
      "local: sudo bash -c umount '/tmp/nxdvdAbC12345'",
      "local: sudo bash -c rmdir '/tmp/nxdvdAbC12345'",
      "seam: ha status",
      "seam: connect",
      "seam: confirm",
      "stop-node",
      "configure DB.url=jdbc:mysql://127.0.0.1:3306",
      "local: sudo bash ./check " + image,
      "peer: sudo bash -c \"sudo bash ./check " + q + "\"",
      "local: sudo --preserve-env=MYSQL_PASS bash -c exec 'bash' './nimvex-upgrade' " + q +
          " '-P' \"$MYSQL_PASS\" '-F'",
      "peer: sudo 'bash' '-c' 'IFS= read -r MYSQL_PASS",
      "start-node",
  });
  EXPECT_FALSE(events_.Any("--precheck")) << "an image skips the precheck gate";
  // The installer and the two scripts reached the peer.
  int copies = 0;
  for (const FakeSshClient::Call& c : client_->calls()) {
    // Files reach the peer as the input of a command, so a script is recognized by its content.
    if (c.input == "echo upgrade\n" || c.input == "echo check\n") ++copies;
  }
  EXPECT_EQ(copies, 2);
  // Here -P follows -F, while the local command above has it before -F.
  EXPECT_THAT(Log(), HasSubstr("[Info]: Upgrade remote command: bash ./nimvex-upgrade " + image +
                               " -F -P ******\n"));
  EXPECT_THAT(Log(), HasSubstr("[Info]:Check remote MN ..."));
}

TEST_F(UpgradeMnTest, AnImageThatDoesNotMountStopsAndLeavesNoDirectory) {
  // The first letter is not "#", so the file counts as an image and only the mount can turn it
  // down.
  std::string image = tmp_.Write("nimvex.iso", "not an image");
  runner_.On("mktemp", 0, "/tmp/nxdvdAbC12345\n");
  // The status given here has to come back in the message, behind the "mount ISO: " prefix.
  runner_.On("mount -oloop", 32, "", "mount: wrong fs type\n");
  UpgradeMnOptions o;
  o.installer = image;
  Status st = Upgrade(o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("mount ISO: exit status 32"));
  EXPECT_TRUE(events_.Any("rmdir '/tmp/nxdvdAbC12345'"));
  // Extraction comes before the connection, so a bad image is found without the peer.
  EXPECT_FALSE(events_.Any("seam: connect"));
}

// Fixes the exact word order for both nodes. The password moves between the two, from just after
// -u or the image's path here to the very end on the peer.
TEST(UpgradeCommandTest, WordsForEachInstallerKind) {
  struct Case {
    const char* name;
    UpgradeInstaller installer;
    std::vector<std::string> local;
    std::vector<std::string> remote;
  } cases[] = {
      {"installer.bin, everything",
       {"/root/i.bin", false, true, true, "pw"},
       {"bash", "/root/i.bin", "-u", "-P", "pw", "-I", "10.0.0.1", "--skip-pjnum", "--grayscale",
        "true", "-F"},
       {"bash", "/root/i.bin", "-u", "-I", "10.0.0.2", "--grayscale", "true", "-F",
        "--skip-pjnum", "-P", "pw"}},
      {"installer.bin, no password",
       {"/root/i.bin", false, false, false, ""},
       {"bash", "/root/i.bin", "-u", "-I", "10.0.0.1", "-F"},
       {"bash", "/root/i.bin", "-u", "-I", "10.0.0.2", "-F"}},
      {"image",
       {"/root/n.iso", true, true, false, "pw"},
       {"bash", "./nimvex-upgrade", "/root/n.iso", "-P", "pw", "-F"},
       {"bash", "./nimvex-upgrade", "/root/n.iso", "-F", "-P", "pw"}},
      {"image, no password",
       {"/root/n.iso", true, false, false, ""},
       {"bash", "./nimvex-upgrade", "/root/n.iso", "-F"},
       {"bash", "./nimvex-upgrade", "/root/n.iso", "-F"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerCommand local = LocalUpgradeCommand(c.installer, "10.0.0.1");
    InstallerCommand remote = RemoteUpgradeCommand(c.installer, "10.0.0.2");
    EXPECT_EQ(local.words, c.local);
    EXPECT_EQ(remote.words, c.remote);
    // The leading blank matches the password as a word of its own; "--skip-pjnum" does not contain
    // it.
    EXPECT_THAT(local.Display() + remote.Display(), Not(HasSubstr(" pw")));
  }
}

TEST(InstallerKindTest, TheFirstByteDecides) {
  testing::TempDir dir;
  Result<bool> bin = installerIsIso(dir.Write("a.bin", "#!/bin/bash\n"));
  // The "#" in second place must not count.
  Result<bool> iso = installerIsIso(dir.Write("a.iso", std::string(1, '\0') + "#"));
  // A single blank in front is enough to turn a script into an image, since no leading blanks are
  // skipped.
  Result<bool> text = installerIsIso(dir.Write("b.bin", " #!/bin/bash\n"));
  ASSERT_TRUE(bin && iso && text);
  EXPECT_FALSE(*bin);
  EXPECT_TRUE(*iso);
  EXPECT_TRUE(*text);
  Result<bool> empty = installerIsIso(dir.Write("empty", ""));
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), HasSubstr("EOF"));
  EXPECT_FALSE(installerIsIso(dir.Join("missing")));
  // Opening a directory for reading succeeds, so this reaches the failure of the read itself,
  // while the missing file above fails at the open.
  EXPECT_FALSE(installerIsIso(dir.path())) << "a directory cannot be read";
}

}  // namespace
}  // namespace nvx
