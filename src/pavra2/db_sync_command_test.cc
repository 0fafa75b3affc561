/*
 * Runs doDbSync against fakes and checks which commands reach the peer, in what order, and what is
 * undone after a failure. The fixture replaces the seams and the local command runner; seams add
 * lines to events_, while the fake clients record commands with their input. StepOf turns those
 * commands into short step names, and lock events carry the number of peer calls made so far,
 * which ties the two records into one timeline. A separate test renders the command's help text
 * through Run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "fixtures/capture_stdout.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "pavra2/app.h"
#include "pavra2/db_sync.h"

namespace nvx::pavra2 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nvx::testing::CaptureStdout;
using nvx::testing::FakeRunner;
using nvx::testing::FakeSshClient;

// The single quote makes shell quoting and masking do real work: a password pasted unescaped into
// a command would break it.
const char kPassword[] = "r00t'secret";
const char kDump[] = "-- dump of nimvex\nCREATE TABLE t (id INT);\n";

// What a peer command is, for reading the order of steps.
std::string StepOf(const FakeSshClient::Call& call) {
  // The order of the tests matters: "mysqldump" also contains "mysql", so it has to be recognised
  // first. Commands without "mysql" are returned as they are, and the remaining mysql calls are
  // told apart by their input.
  const std::string& c = call.command;
  if (c.find("rm -rf") != std::string::npos) return "rm single_run";
  if (c.find("stat -c") != std::string::npos) return "stat backup";
  if (c.find("mysqldump") != std::string::npos) return "backup";
  if (c.find("mysql") == std::string::npos) return c;
  // Looked for before "stop slave;", so an input that holds both statements counts as the start.
  if (call.input.find("CHANGE MASTER TO") != std::string::npos) return "start slave";
  if (call.input.find("drop database") != std::string::npos) return "drop";
  if (call.input.find("stop slave;") != std::string::npos) return "stop slave";
  return "import";
}

class DbSyncTest : public ::testing::Test {
 public:
  DbSyncTest() {
    // The file name and position come back in the CHANGE MASTER statement that the first test
    // checks.
    runner_.On("pavra2-mysql", 0, "File: mysql-bin.000009\nPosition: 777\n");
    // The local dump writes the dump file, as mysqldump would.
    runner_.OnCall(
        [](const ExecRequest& r) { return testing::CommandLine(r).find("mysqldump") != std::string::npos; },
        [this](const ExecRequest& r) {
          // Remembered so that a test can look at the dump file after the run.
          dump_path_ = r.stdout_file;
          FILE* f = std::fopen(r.stdout_file.c_str(), "w");
          std::fputs(kDump, f);
          std::fclose(f);
          return FakeRunner::Exited(0);
        });
    // The answer to the size query that follows the backup.
    client_->On("stat -c", FakeSshClient::Exited(0, "5120\n"));

    seams_.installArgs = [this]() -> Result<InstallArgs> {
      events_.push_back("install record");
      InstallArgs a;
      a.execUser = "nimvex";
      // Differs from the usual SSH port, which shows in the events that the port comes from the
      // install record and not from a default.
      a.slavePort = 2222;
      return a;
    };
    seams_.nodeInfo = []() -> Result<NodeInfo> {
      NodeInfo f;
      f.PeerIp = "198.51.100.2";
      f.LocalIp = "198.51.100.1";
      return f;
    };
    seams_.connect = [this](const std::string& user, const std::string& host,
                            const std::string& pass, int port) -> Result<SshClientPtr> {
      events_.push_back(fmt::format("connect {}@{}:{} {}", user, host, port, pass));
      // The first connection is the working one and the next is for the peer's lock. A test that
      // calls Sync more than once and connects again has to reset connects_.
      return connects_++ == 0 ? client_ : lock_client_;
    };
    seams_.checkMn = [this](bool force, const NodeInfo& f) {
      events_.push_back(fmt::format("check mn force={} port={}", force, f.PeerPort));
      return mn_;
    };
    seams_.lockLocal = [this](const std::string& owner) -> Result<LockRelease> {
      // A refused lock returns before its event is added, so "lock local" in events_ means the
      // lock was really taken.
      if (!local_lock_) return Fail(local_lock_.error());
      owner_ = owner;
      events_.push_back(fmt::format("lock local after {} peer calls", client_->calls().size()));
      return LockRelease([this] {
        // The count is read when the release runs, not when the lock is taken, and so shows how
        // many peer commands came before it.
        events_.push_back(fmt::format("release local after {} peer calls", client_->calls().size()));
      });
    };
    seams_.lockPeer = [this](SshClientPtr c, const std::string&) -> Result<LockRelease> {
      EXPECT_EQ(c, lock_client_) << "the peer's lock needs a connection of its own";
      if (!peer_lock_) return Fail(peer_lock_.error());
      events_.push_back(fmt::format("lock peer after {} peer calls", client_->calls().size()));
      return LockRelease([this] {
        events_.push_back(fmt::format("release peer after {} peer calls", client_->calls().size()));
      });
    };
  }

  // Takes the options by value: the password filled in here doesn't reach the caller's copy. Set
  // no_password_ to let an empty password through.
  Status Sync(DbSyncOptions o) {
    if (o.password.empty() && !no_password_) o.password = kPassword;
    Status st = doDbSync(o, seams_);
    // Copied after the run, so the output checks read shown_ and not the live capture.
    shown_ = out_.text();
    return st;
  }

  std::vector<std::string> PeerSteps() {
    std::vector<std::string> steps;
    for (const FakeSshClient::Call& c : client_->calls()) steps.push_back(StepOf(c));
    return steps;
  }
  bool RanLocally(const std::string& needle) {
    for (const std::string& line : runner_.command_lines()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Compares the whole input, so a statement sent along with others doesn't match.
  bool LocalInput(const std::string& input) {
    for (const ExecRequest& r : runner_.requests()) {
      if (r.stdin_data == input) return true;
    }
    return false;
  }
  // Searches for "secret", the part after the quote, because escaping may split the full password
  // and hide it from a plain search. Inputs are left out, since the import passes the password
  // there.
  void ExpectNoPasswordAnywhere() {
    EXPECT_THAT(shown_, Not(HasSubstr("secret")));
    for (const std::string& line : runner_.command_lines()) EXPECT_THAT(line, Not(HasSubstr("secret")));
    for (const auto& c : client_->calls()) EXPECT_THAT(c.command, Not(HasSubstr("secret")));
  }

  // Must be declared before tmpdir_, which takes its path while it is being constructed.
  testing::TempDir tmp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  // Must be declared before system_, which keeps its address.
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  // The seams read these pointers through the fixture when they are called, so a test may swap in
  // new clients between runs.
  std::shared_ptr<FakeSshClient> client_ = std::make_shared<FakeSshClient>();
  std::shared_ptr<FakeSshClient> lock_client_ = std::make_shared<FakeSshClient>();
  DbSyncSeams seams_;
  std::vector<std::string> events_;
  int connects_ = 0;
  // These statuses are what the matching seams answer; a test sets one to a failure to have that
  // step refused.
  Status mn_ = Ok();
  Status local_lock_ = Ok();
  Status peer_lock_ = Ok();
  bool no_password_ = false;
  std::string owner_;
  std::string dump_path_;
  CaptureStdout out_;
  std::string shown_;
};

// The full run with default steps: seven peer commands, with the locks around them.
TEST_F(DbSyncTest, RewritesThePeerUnderBothLocksAndRestartsItsReplication) {
  DbSyncOptions o;
  o.peerPass = "sshpass";
  o.force = true;
  Status st = Sync(o);
  ASSERT_TRUE(st) << st.error().message() << "\n" << shown_;

  // "stop slave" appears twice: once from the step that opens the run and once more just before
  // the import.
  EXPECT_THAT(PeerSteps(), ElementsAre("stop slave", "backup", "stat backup", "stop slave",
                                       "import", "rm single_run", "start slave"));
  std::vector<FakeSshClient::Call> calls = client_->calls();
  // Index 4 is the import. Its input starts with a line holding the password, followed by the dump
  // itself, so the password stays out of the command line.
  EXPECT_EQ(calls[4].input, std::string(kPassword) + "\n" + kDump);
  // Index 6 is the restart. It points the peer at this node's address and at the log position from
  // the fixture's canned answer.
  EXPECT_THAT(calls[6].input, HasSubstr("MASTER_HOST='198.51.100.1', MASTER_LOG_FILE='mysql-bin.000009', "
                                        "MASTER_LOG_POS=777"));
  // Both locks before the peer's replication stops, released once it runs
  // again; the peer's over its own connection.
  EXPECT_THAT(events_, ElementsAre("install record", "connect nimvex@198.51.100.2:2222 sshpass",
                                   "check mn force=true port=2222",
                                   "lock local after 0 peer calls",
                                   "connect nimvex@198.51.100.2:2222 sshpass",
                                   "lock peer after 0 peer calls", "release peer after 7 peer calls",
                                   "release local after 7 peer calls"));
  // The rest of the owner name is the current time in seconds, so only the prefix is compared.
  EXPECT_EQ(owner_.rfind("db-sync-", 0), 0u);
  EXPECT_TRUE(client_->closed());
  EXPECT_TRUE(lock_client_->closed());
  // The second connection goes to the lock seam and carries none of the sync commands.
  EXPECT_TRUE(lock_client_->calls().empty());

  EXPECT_TRUE(LocalInput("UNLOCK TABLES;"));
  EXPECT_TRUE(RanLocally("rm -rf '/var/lib/nimvex/single_run'"));
  // The dump stays as the master's backup.
  EXPECT_EQ(dump_path_.rfind(tmp_.path() + "/nx.mysql.", 0), 0u) << dump_path_;
  EXPECT_TRUE(std::ifstream(dump_path_).good());
  EXPECT_THAT(shown_, HasSubstr("Backup slave database ..."));
  ExpectNoPasswordAnywhere();
}

// The error text holds the password on purpose, to show that it is masked before it reaches the
// caller.
TEST_F(DbSyncTest, AFailedImportEndsWithItsErrorAfterRestartingReplicationAndKeepsTheMarkers) {
  client_->On("mysql", FakeSshClient::Exited(1, "", std::string("ERROR 2013 (HY000): Lost connection near '") +
                                                        kPassword + "'"));
  // The two narrower rules come after the broad "mysql" one and must win over it: the slave
  // statements and the backup then succeed, and the import alone fails.
  client_->On("'-s'", FakeSshClient::Exited(0));
  client_->On("mysqldump", FakeSshClient::Exited(0));
  Status st = Sync({});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("import replication to slave failed: "));
  EXPECT_THAT(st.error().message(), HasSubstr("Lost connection near '******'"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("secret")));
  // No "rm single_run" between the import and the restart: the failed import skips the marker
  // step, while the restart guard still runs.
  EXPECT_THAT(PeerSteps(), ElementsAre("stop slave", "backup", "stat backup", "stop slave",
                                       "import", "start slave"));
  EXPECT_FALSE(RanLocally("single_run"));
  EXPECT_TRUE(LocalInput("UNLOCK TABLES;"));
  // The restart is the sixth call, so a count of 6 shows that the lock outlived it.
  EXPECT_THAT(events_, ::testing::Contains("release peer after 6 peer calls"));
  EXPECT_TRUE(client_->closed());
  ExpectNoPasswordAnywhere();
}

// The unlock and the restart are armed before the dump starts, which is why both appear although
// nothing was backed up or imported.
TEST_F(DbSyncTest, AFailedDumpStillUnlocksAndRestartsThePeer) {
  // Has to take precedence over the fixture's own mysqldump rule, which would report success.
  runner_.On("mysqldump", 2, "", "mysqldump: Couldn't execute 'FLUSH TABLES'\n");
  Status st = Sync({});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("dump master DB failed: "));
  EXPECT_THAT(PeerSteps(), ElementsAre("stop slave", "start slave"));
  EXPECT_TRUE(LocalInput("UNLOCK TABLES;"));
}

// Each case refuses one step ahead of the first replication command and expects no peer command,
// no dump and a closed connection.
TEST_F(DbSyncTest, RefusalsBeforeReplicationIsTouchedLeaveThePeerAlone) {
  struct Case {
    const char* name;
    std::function<void(DbSyncTest&)> arrange;
    std::string error;
  } cases[] = {
      {"management node running",
       [](DbSyncTest& t) { t.mn_ = Failf("status on local mn is running, not stopped"); },
       "status on local mn is running"},
      {"local lock held",
       [](DbSyncTest& t) { t.local_lock_ = Failf("dbsync lock held by another process"); },
       "take local dbsync lock: dbsync lock held by another process"},
      {"peer lock held",
       [](DbSyncTest& t) { t.peer_lock_ = Failf("remote lock handshake: EOF: flock failed"); },
       "take peer dbsync lock: remote lock handshake: EOF"},
  };
  // The cases share one fixture, so whatever the run before left behind is reset first, including
  // the connection counter that decides which client is handed out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbSyncTest& t = *this;
    t.mn_ = Ok();
    t.local_lock_ = Ok();
    t.peer_lock_ = Ok();
    t.connects_ = 0;
    t.events_.clear();
    t.client_ = std::make_shared<FakeSshClient>();
    t.lock_client_ = std::make_shared<FakeSshClient>();
    c.arrange(t);
    Status st = Sync({});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    EXPECT_TRUE(client_->calls().empty());
    EXPECT_TRUE(client_->closed());
    EXPECT_FALSE(RanLocally("mysqldump"));
    // The management node case stops before the local lock and has no such event; the peer lock
    // case has one and must show the matching release.
    for (const std::string& e : events_) {
      // A lock that was taken is given back.
      if (e.rfind("lock local", 0) == 0) {
        EXPECT_THAT(events_, ::testing::Contains("release local after 0 peer calls"));
      }
    }
  }
}

TEST_F(DbSyncTest, OptionsShapeTheRun) {
  DbSyncOptions o;
  o.skipBackup = true;
  o.drop = true;
  // 12 is 1100 in binary: bit 4 is set, so the notification and REST tables are skipped, while
  // bits 1 and 2 are clear and the billing and usage tables stay in the dump.
  o.skipMode = 12;
  o.slaveBackupDir = "/var/backups";
  ASSERT_TRUE(Sync(o));
  // The drop comes after the first stop, and the two backup steps are gone because of skipBackup.
  EXPECT_THAT(PeerSteps(), ElementsAre("stop slave", "drop", "stop slave", "import",
                                       "rm single_run", "start slave"));
  EXPECT_THAT(shown_, Not(HasSubstr("Backup slave database")));
  std::string dump;
  // Keeps the last local command that mentions mysqldump.
  for (const std::string& line : runner_.command_lines()) {
    if (line.find("mysqldump") != std::string::npos) dump = line;
  }
  EXPECT_THAT(dump, HasSubstr("--ignore-table=nimvex.NotificationVO"));
  EXPECT_THAT(dump, HasSubstr("--ignore-table=nimvex_rest.RestAPIVO"));
  EXPECT_THAT(dump, Not(HasSubstr("BillingVO")));
  EXPECT_THAT(dump, Not(HasSubstr("UsageHistoryVO")));
}

// An empty events_ shows that the listing returned before the install record was read or a
// connection opened.
TEST_F(DbSyncTest, TopListsTablesWithoutTheInstallRecordButNeedsThePassword) {
  runner_.OnCall(
      [](const ExecRequest& r) { return r.stdin_data.find("information_schema") != std::string::npos; },
      [](const ExecRequest&) {
        // Columns are separated by tabs: name, rows, bytes and readable size. The table shows the
        // readable size and not the bytes.
        return FakeRunner::Exited(0, "VmInstanceVO\t1200\t5242880\t5.00MB\nRestAPIVO\t3\t16384\t0.02MB\n");
      });
  DbSyncOptions o;
  o.top = 5;
  ASSERT_TRUE(Sync(o));
  EXPECT_TRUE(events_.empty());
  EXPECT_THAT(shown_, HasSubstr("| Table        | Rows | size   |"));
  EXPECT_THAT(shown_, HasSubstr("| VmInstanceVO | 1200 | 5.00MB |"));
  ASSERT_EQ(runner_.requests().size(), 1u);
  EXPECT_THAT(runner_.requests()[0].stdin_data, HasSubstr("LIMIT 5"));

  // The options still have an empty password, because the first Sync filled in its own copy.
  no_password_ = true;
  Status st = Sync(o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing args for -p");
}

TEST(DbSyncUsageTest, SkipModesAreRenderedFromTheTableGroups) {
  std::ostringstream out, err;
  GlobalOpt opt;
  opt.out = &out;
  opt.err = &err;
  // Asking for help ends with exit code 1 and prints to the error stream.
  EXPECT_EQ(pavra2::Run({"pavra2", "db-sync", "-h"}, opt), 1);
  std::string usage = err.str();
  EXPECT_EQ(usage.rfind("usage: pavra2 db-sync [ option ]\n\nrewrite master database to slave. \n", 0), 0u)
      << usage;
  // The option list indents each line of the text once more.
  for (std::string line : {"Skip mode, default is 0. The following are supported modes:\n",
                           "\t0(0000): dump all tables\n",
                           "\t1(0001): dump tables, except: [nimvex.BillingVO "
                           "nimvex.DataVolumeBillingVO nimvex.PciDeviceBillingVO",
                           "nimvex.VmMemoryBillingVO]\n",
                           "\t2(0010): dump tables, except: [nimvex.VmUsageHistoryVO ",
                           "\t3(0011): dump tables, except: 1 + 2\n",
                           "\t4(0100): dump tables, except: [nimvex.NotificationVO "
                           "nimvex_rest.RestAPIVO]\n",
                           "\t5(0101): dump tables, except: 1 + 4\n",
                           "\t6(0110): dump tables, except: 2 + 4\n",
                           "\t7(0111): dump tables, except: 1 + 2 + 4\n"}) {
    EXPECT_THAT(usage, HasSubstr(line));
  }
  // The two leading spaces tie the match to an entry of the option list, not to a mention inside
  // another option's text.
  for (const char* option : {"-b", "-d", "-e", "-f", "-k", "-p", "-peerpass", "-top"}) {
    EXPECT_THAT(usage, HasSubstr(std::string("  ") + option)) << option;
  }
}

}  // namespace
}  // namespace nvx::pavra2
