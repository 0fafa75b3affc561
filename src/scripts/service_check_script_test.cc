// The generated service check run for real, in a private mount namespace:
// its log, counters and lock land in temporary directories bound over
// /var/log and /run, and stand-ins replace ip, ping, mysql, mysqladmin,
// systemctl, the notifier and the tool. The mysql stand-in plays a replica
// whose state lives in a file, so each row of the table starts from a known
// replica and ends with the statements the script issued.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/shell.h"
#include "fixtures/file_text.h"
#include "fixtures/script_sandbox.h"
#include "scripts/service_check.h"

namespace nvx {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kVip[] = "198.51.100.100";
constexpr char kPeer[] = "198.51.100.12";
constexpr char kGateway[] = "198.51.100.1";
// Must name the same log that the test reads back through HostPath; the address in it is that of
// kVip.
constexpr char kLogPath[] = "/var/log/nimvex/nx-vip-198.51.100.100.log";
constexpr char kLockPath[] = "/run/pavra2-dbsync.lock";
// Each run of the script is a new process, so the failures so far are carried from one run to the
// next in these files. The first two failures only raise the number; the third one starts a
// stronger remedy, a database restart or an auto-dbsync, and removes the file, as a success does.
constexpr char kMysqlFailCount[] = "/var/log/nimvex/pavra2-mysql-fail-count";
constexpr char k1236Count[] = "/var/log/nimvex/pavra2-1236-repair-count";
constexpr char k1594Count[] = "/var/log/nimvex/pavra2-1594-repair-count";
// Blanks, quotes, a dollar and a backslash: all must reach the client intact.
const BasicCredential kCredential{"nimvex_ha", "pa ss'w\"o$rd\\x"};

// The replica the mysql stand-in plays: a healthy one, aligned at
// mysql-bin.000007:2045. Rows override single values. START_IO and START_SQL
// are what the threads become on "start slave"; CATCH_UP makes a started SQL
// thread apply everything read; FAIL is a pattern of statements that fail;
// SIGNAL_ON a pattern of statements after which the script gets SIGTERM;
// LINGER_ON one after which a child of the client outlives the script,
// keeping every descriptor the client inherited.
const std::map<std::string, std::string> kHealthyReplica = {
    {"IO", "Yes"},
    {"SQL", "Yes"},
    {"MASTER_FILE", "mysql-bin.000007"},
    {"READ_POS", "2045"},
    {"EXEC_FILE", "mysql-bin.000007"},
    {"EXEC_POS", "2045"},
    {"LAST_ERRNO", "0"},
    {"LAST_SQL_ERRNO", "0"},
    {"LAST_SQL_ERROR", ""},
    {"LAST_IO_ERRNO", "0"},
    {"LAST_IO_ERROR", ""},
    {"BINLOG_BASENAME", "/var/lib/mysql/mysql-bin"},
    {"START_IO", "Yes"},
    {"START_SQL", "Yes"},
    {"CATCH_UP", "1"},
    {"FAIL", ""},
    {"SIGNAL_ON", ""},
    {"LINGER_ON", ""},
};

// Each client call is a new process, so the replica is read from a file at the start and written
// back at the end, quoted with %q because it is read as shell code. A statement is recorded before
// FAIL is tried: a failed one is listed but changes nothing. Plain reads are not listed. The
// lingering child and the signal come after the state is saved, so an interrupted script has
// already had the effect of its statement; the child starts first, so that it exists when the
// script handles the signal.
constexpr char kMysqlStandIn[] = R"SH(#!/bin/bash
# Stand-in for the database client: a replica kept in "$NVX_STATE/replica".
state="$NVX_STATE"
printf '%s\n' "$*" >>"$state/argv.log"
case "$1" in
  --defaults-file=*) sed -n 's/^password=//p' "${1#--defaults-file=}" | tail -n 1 ;;
  *) echo "<no option file>" ;;
esac >>"$state/password.log"
stmt=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-e" ]; then stmt="$2"; shift; fi
  shift
done
# shellcheck source=/dev/null
. "$state/replica"
lower=$(printf '%s' "$stmt" | tr '[:upper:]' '[:lower:]')
case "$lower" in
  "show slave status\g" | select*) ;;
  *) printf '%s\n' "$stmt" >>"$state/statements" ;;
esac
if [ -n "$FAIL" ] && [[ $stmt =~ $FAIL ]]; then
  echo "ERROR 2013 (HY000): forced failure" >&2
  exit 1
fi
start() {
  IO=$START_IO
  SQL=$START_SQL
  [ "$IO" = Yes ] && LAST_IO_ERRNO=0 && LAST_IO_ERROR=""
  if [ "$SQL" = Yes ]; then
    LAST_ERRNO=0 LAST_SQL_ERRNO=0 LAST_SQL_ERROR=""
    [ "$CATCH_UP" = 1 ] && EXEC_FILE=$MASTER_FILE && EXEC_POS=$READ_POS
  fi
}
case "$lower" in
  "show slave status\g")
    cat <<EOF
*************************** 1. row ***************************
                Slave_IO_State: Waiting for master to send event
                   Master_Host: 198.51.100.12
               Master_Log_File: $MASTER_FILE
           Read_Master_Log_Pos: $READ_POS
                Relay_Log_File: mysql-relay-bin.000002
                 Relay_Log_Pos: 555
         Relay_Master_Log_File: $EXEC_FILE
              Slave_IO_Running: $IO
             Slave_SQL_Running: $SQL
                    Last_Errno: $LAST_ERRNO
                    Last_Error: $LAST_SQL_ERROR
           Exec_Master_Log_Pos: $EXEC_POS
                 Last_IO_Errno: $LAST_IO_ERRNO
                 Last_IO_Error: $LAST_IO_ERROR
                Last_SQL_Errno: $LAST_SQL_ERRNO
                Last_SQL_Error: $LAST_SQL_ERROR
       Slave_SQL_Running_State: Slave has read all relay log; waiting for more updates
EOF
    ;;
  "select @@log_bin_basename;") echo "$BINLOG_BASENAME" ;;
  "stop slave;") IO=No SQL=No ;;
  "stop slave io_thread;") IO=No ;;
  "start slave;" | "start slave until "*) start ;;
  "reset slave;") MASTER_FILE="" READ_POS=4 EXEC_FILE="" EXEC_POS=0 ;;
  "change master to "*)
    if [[ $stmt =~ MASTER_LOG_FILE=\'([^\']*)\' ]]; then MASTER_FILE=${BASH_REMATCH[1]} EXEC_FILE=$MASTER_FILE; fi
    if [[ $stmt =~ MASTER_LOG_POS=([0-9]+) ]]; then READ_POS=${BASH_REMATCH[1]} EXEC_POS=$READ_POS; fi
    ;;
esac
for name in IO SQL MASTER_FILE READ_POS EXEC_FILE EXEC_POS LAST_ERRNO LAST_SQL_ERRNO LAST_SQL_ERROR \
  LAST_IO_ERRNO LAST_IO_ERROR BINLOG_BASENAME START_IO START_SQL CATCH_UP FAIL SIGNAL_ON LINGER_ON; do
  printf '%s=%q\n' "$name" "${!name}"
done >"$state/replica"
if [ -n "$LINGER_ON" ] && [[ $stmt =~ $LINGER_ON ]]; then
  sleep 60 </dev/null >/dev/null 2>&1 &
  echo "$!" >>"$state/lingering"
fi
if [ -n "$SIGNAL_ON" ] && [[ $stmt =~ $SIGNAL_ON ]]; then
  kill -TERM "$SANDBOX_SCRIPT_PID"
fi
exit 0
)SH";

// The database answers as long as the file db_up exists. Arguments and password go to the same
// logs as those of the mysql client, so the password checks at the end of a row cover the pings
// too.
constexpr char kMysqladminStandIn[] = R"SH(#!/bin/bash
printf '%s\n' "$*" >>"$NVX_STATE/argv.log"
case "$1" in
  --defaults-file=*) sed -n 's/^password=//p' "${1#--defaults-file=}" | tail -n 1 ;;
  *) echo "<no option file>" ;;
esac >>"$NVX_STATE/password.log"
[ -e "$NVX_STATE/db_up" ]
)SH";

// A restart succeeds only when restart_ok exists, and then creates db_up, so that the pings after
// it are answered. Without restart_ok the database stays down however often the script tries.
constexpr char kSystemctlStandIn[] = R"SH(#!/bin/bash
printf '%s\n' "$*" >>"$NVX_STATE/systemctl.log"
[ -e "$NVX_STATE/restart_ok" ] || exit 1
touch "$NVX_STATE/db_up"
)SH";

// Answers for the addresses listed in "reachable".
constexpr char kPingStandIn[] = R"SH(#!/bin/bash
grep -qxF -- "${!#}" "$NVX_STATE/reachable"
)SH";

// Fails for other arguments than these, so the script has to ask for the interface it was given.
// The answer is the file addrs, in which a test decides whether the node holds the VIP.
constexpr char kIpStandIn[] = R"SH(#!/bin/bash
[ "$*" = "addr show dev eth0" ] || exit 1
cat "$NVX_STATE/addrs"
)SH";

// Adds one line for each call, so the comparison with the expected text also catches a second
// notification.
constexpr char kNotifierStandIn[] = R"SH(#!/bin/bash
printf '%s\n' "$*" >>"$NVX_STATE/notify.log"
)SH";

// Records the request and does nothing else: no import changes the replica, so a row ends with the
// threads as the script left them.
constexpr char kToolStandIn[] = R"SH(#!/bin/bash
printf '%s\n' "$*" >>"$NVX_STATE/pavra2.log"
)SH";

// One case: what the script finds, then what it has to do about it. The defaults describe a
// standby with a healthy replica, where peer, gateway, VIP and database all answer and the check
// passes, so a row names only what differs. Expectations left empty do not all mean the same:
// statements, notified and auto_dbsync must then really be empty, while log, counters_after and
// threads_after are not checked.
struct Row {
  const char* name;
  // The node.
  bool owns_vip = false;
  // The addresses that ping answers for. Leaving out the VIP on a standby makes the run a
  // takeover, if the peer and the gateway still answer.
  std::vector<std::string> reachable = {kPeer, kGateway, kVip};
  // Goes to the script as its third argument. An empty text means that there is no gateway, and
  // the script then logs nothing about one.
  std::string gateway = kGateway;
  // The state at the start only: with restart_ok, a restart during the run turns it on.
  bool db_up = true;
  bool restart_ok = true;
  // Creates the marker file named by the script's last argument. Together with an empty gateway it
  // makes the script stop replication and fail.
  bool single_run = false;
  // The test takes the dbsync lock before the script starts and keeps it until the script has
  // ended, so the script never gets it. A standby must then neither repair nor start its replica,
  // and a takeover is refused.
  bool lock_held_elsewhere = false;
  // Replaces single values of kHealthyReplica by name. With EXEC_POS at 1800, for example, the
  // read position stays at 2045 and the replica is 245 bytes behind.
  std::map<std::string, std::string> replica = {};
  // Counter files left by earlier runs, by path. A 2 makes the next failure the third. Text that
  // is no number counts as 0, so the failure after "x7" is the first, and "01" is read as decimal
  // 1, so the one after it is the second.
  std::map<std::string, std::string> counters = {};
  // What must come out.
  int exit_code = 0;
  // Parts of log lines, in order. Other lines may stand between them, but two messages need two
  // lines, even when their texts are equal.
  std::vector<std::string> log = {};
  // The complete list, in order: one statement more or less fails the row. Selects and the status
  // query are not part of it.
  std::vector<std::string> statements = {};
  std::vector<std::string> not_logged = {};
  // A text is the exact content the file must have; nullopt means that the file must not exist.
  std::map<std::string, std::optional<std::string>> counters_after = {};
  std::string notified = "";
  std::string auto_dbsync = "";
  // The I/O thread's state, one blank, then the SQL thread's, such as "Yes No".
  std::string threads_after = "";
  // False for rows in which the script has to end before it asks for the replica's status.
  bool reads_replica = true;
};

// gtest finds this by argument-dependent lookup when it prints a parameter; a struct without a
// printer is shown as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// getline drops the newline and yields nothing after the last one: "a\nb\n" gives two lines, and
// an empty text gives none. The comparison with an empty list of statements depends on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each expected message appears in a log line, in this order.
void ExpectLoggedInOrder(const std::string& log, const std::vector<std::string>& messages) {
  std::vector<std::string> lines = Lines(log);
  // Not set back between messages, and moved past the line that matched. With the lines A, B and
  // the messages B, A, the search for A starts after B and fails. A miss uses up the remaining
  // lines, so the messages after it are reported too; the first report is the one that counts.
  size_t next = 0;
  for (const std::string& m : messages) {
    bool found = false;
    while (next < lines.size() && !found) found = lines[next++].find(m) != std::string::npos;
    EXPECT_TRUE(found) << "not logged (in this order): " << m;
  }
}

// Holds the dbsync lock as another process would.
class LockHolder {
 public:
  // Creates the file when the script has not done so yet. LOCK_NB makes a lock that is already
  // taken a failure at once, where a plain flock would hang the test.
  explicit LockHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0644)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing gives up the lock, provided that no other process still has a copy of this descriptor.
  ~LockHolder() { ::close(fd_); }

 private:
  int fd_;
};

// Tries the lock through an open of its own, which conflicts with a lock held through another open
// even in the same process, and gives it back by closing. A file that cannot be opened counts as
// free, as after a run that never created it.
bool LockIsFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// SetUp installs the replacement programs and renders the script. A test then writes the files
// that those programs read, runs the script with NVX_STATE set to state_, and reads from the same
// directory what they recorded. The script's own log, counters and lock are reached through
// HostPath instead, since they lie in the bound directories.
class ServiceCheckScriptTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testing::ScriptSandbox>> box = testing::ScriptSandbox::Create();
    if (!box) GTEST_SKIP() << box.error().message();
    box_ = std::move(*box);
    box_->Bind("/var/log");
    box_->Bind("/run");
    box_->Bind("/usr/local");
    box_->AddProgram("mysql", kMysqlStandIn);
    box_->AddProgram("mysqladmin", kMysqladminStandIn);
    box_->AddProgram("systemctl", kSystemctlStandIn);
    box_->AddProgram("ping", kPingStandIn);
    box_->AddProgram("ip", kIpStandIn);
    box_->WriteFile("/usr/local/pavra2/bin/nx-keepalived-notify", kNotifierStandIn, 0755);
    box_->WriteFile("/usr/local/bin/pavra2", kToolStandIn, 0755);
    ServiceCheckCtx ctx = NewServiceCheckCtx(kLogPath, kCredential);
    // The rows test the decisions, not the database's time limit: on a
    // machine loaded by the lab a stand-in client may take seconds to start,
    // and the product's 3 s would cut it off.
    ctx.DatabaseCommandTimeout = 30;
    Result<std::string> script = ctx.BuildConf();
    ASSERT_TRUE(script) << script.error().message();
    script_ = box_->scratch() + "/pavra2-service-check";
    std::ofstream(script_) << *script;
    state_ = box_->scratch() + "/state";
    std::filesystem::create_directories(state_);
  }

  // Rows that expect no statement, notification or tool call depend on a file that nobody wrote
  // reading as an empty text.
  std::string State(const std::string& name) const { return testing::FileText(state_ + "/" + name); }
  void SetState(const std::string& name, const std::string& text) const {
    std::ofstream(state_ + "/" + name) << text;
  }

  std::unique_ptr<testing::ScriptSandbox> box_;
  std::string script_;
  std::string state_;
};

// Turns the row into state files, runs the script once, and compares the traces it left: exit
// code, log, statements, counters, notification, tool call and threads. The checks on the password
// and on the released lock at the end hold for all rows, whatever the script decided.
TEST_P(ServiceCheckScriptTest, Decides) {
  const Row& row = GetParam();
  std::map<std::string, std::string> replica = kHealthyReplica;
  for (const auto& [k, v] : row.replica) replica[k] = v;
  std::string replica_text;
  // The client reads this file as shell code. Without the quotes, an error text such as "Got fatal
  // error" would assign only its first word and run the next one as a command.
  for (const auto& [k, v] : replica) replica_text += k + "=" + ShellQuote(v) + "\n";
  SetState("replica", replica_text);
  std::string reachable;
  for (const std::string& a : row.reachable) reachable += a + "\n";
  SetState("reachable", reachable);
  // The node's own address is there in each row; the second line, with the VIP, is what makes it
  // the holder.
  SetState("addrs", std::string("2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n"
                                "    inet 198.51.100.11/24 brd 198.51.100.255 scope global eth0\n") +
                        (row.owns_vip ? "    inet 198.51.100.100/32 scope global eth0\n" : ""));
  if (row.db_up) SetState("db_up", "");
  if (row.restart_ok) SetState("restart_ok", "");
  for (const auto& [path, text] : row.counters) box_->WriteFile(path, text);
  std::string single_run = box_->scratch() + "/single_run";
  if (row.single_run) std::ofstream(single_run) << "marked\n";
  std::string lock = box_->HostPath(kLockPath);
  std::optional<LockHolder> holder;
  if (row.lock_held_elsewhere) holder.emplace(lock);

  ExecResult r = box_->Run(script_, {kVip, "eth0", row.gateway, kPeer, single_run}, {{"NVX_STATE", state_}});
  // Must come before LockIsFree below, which would otherwise find the test's own lock and blame
  // the script for it.
  holder.reset();

  std::string log = testing::FileText(box_->HostPath(kLogPath));
  SCOPED_TRACE("log:\n" + log + "stderr:\n" + r.err);
  // Comes first because the exit code says nothing about a script that never ran.
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, row.exit_code);
  EXPECT_EQ(r.out, "");
  // MatchesRegex has to match the whole log, so the pattern ends with a part that takes in all the
  // lines after the first. The number in brackets is the script's process id.
  EXPECT_THAT(log, MatchesRegex("#\\[[0-9]+\\]# [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "##### STARTING LOG #####\n(.|\n)*"));
  ExpectLoggedInOrder(log, row.log);
  for (const std::string& m : row.not_logged) EXPECT_THAT(log, Not(HasSubstr(m)));
  EXPECT_THAT(Lines(State("statements")), ElementsAreArray(row.statements));
  // The client leaves this query out of its statements file, so only the recorded arguments show
  // whether the replica was looked at.
  if (row.reads_replica) {
    EXPECT_THAT(State("argv.log"), HasSubstr("show slave status\\G"));
  } else {
    EXPECT_THAT(State("argv.log"), Not(HasSubstr("show slave status")));
  }
  for (const auto& [path, text] : row.counters_after) {
    std::string host = box_->HostPath(path);
    if (text) {
      EXPECT_EQ(testing::FileText(host), *text) << path;
    } else {
      EXPECT_FALSE(std::filesystem::exists(host)) << path;
    }
  }
  EXPECT_EQ(State("notify.log"), row.notified);
  // The wait has a limit of 100 rounds of 100 ms, 10 s in all, and is used only where a call is
  // expected.
  if (!row.auto_dbsync.empty()) {
    // Started in the background: give it a moment to record its arguments.
    for (int i = 0; i < 100 && State("pavra2.log").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(State("pavra2.log"), row.auto_dbsync);
  if (!row.threads_after.empty()) {
    // The newline in front gives the first line of the file one as well. The names can then be
    // searched from the start of a line; a search for "IO=" alone would also find START_IO.
    std::string after = "\n" + State("replica");
    // For "Yes No" the blank is at index 3: the I/O part is the first three characters, and the
    // SQL part starts at index 4.
    EXPECT_THAT(after, HasSubstr("\nIO=" + row.threads_after.substr(0, row.threads_after.find(' ')) + "\n"));
    EXPECT_THAT(after, HasSubstr("\nSQL=" + row.threads_after.substr(row.threads_after.find(' ') + 1) + "\n"));
  }
  // The password reached every client call in its option file only, as
  // that file writes it (between double quotes, '"' and '\' escaped).
  for (const std::string& line : Lines(State("argv.log"))) {
    EXPECT_THAT(line, Not(HasSubstr("pa ss")));
    // The client's -p option would show the password in the process list, so it must not appear
    // even with another text after it.
    EXPECT_THAT(line, Not(HasSubstr("-p")));
  }
  for (const std::string& line : Lines(State("password.log"))) {
    EXPECT_EQ(line, R"("pa ss'w\"o$rd\\x")");
  }
  EXPECT_THAT(log, Not(HasSubstr("pa ss")));
  // Holds after a refusal and after a signal too: a lock left behind would block the next dbsync
  // and the next takeover.
  EXPECT_TRUE(LockIsFree(lock));
  // Killed only after the lock was tested. These children inherited the lock's descriptor and must
  // still be alive then; their end would close it and free a lock that the script had not
  // released.
  for (const std::string& pid : Lines(State("lingering"))) ::kill(std::stoi(pid), SIGKILL);
}

// The designated initializers must follow the order of the fields in Row. Alignment is judged
// against the status read first: with 2045 read, an executed position of 1800 in the same file is
// refused, while 2300 passes, and so does a later file with the same base name. A file with
// another base name is refused even when its number is higher. Holding the VIP also matters: a
// replica left stopped by a failed repair or a dbsync fails the standby, but the holder still
// exits with 0 and keeps the VIP.
const Row kRows[] = {
    {.name = "HolderWithSilentPeerKeepsTheVip",
     .owns_vip = true,
     .reachable = {kGateway, kVip},
     .exit_code = 0,
     .log = {"Server owns VIP 198.51.100.100", "Gateway 198.51.100.1 alive",
             "Peer 198.51.100.12 unreachable while this server owns VIP; retaining local VIP"},
     .reads_replica = false},
    {.name = "LostGatewayWritesFaultAndFails",
     .reachable = {kVip},
     .exit_code = 1,
     .log = {"Server is Fail-Over", "Gateway 198.51.100.1 unreachable, IP cannot be taken ... ABORTING"},
     .notified = "FAULT 198.51.100.100\n",
     .reads_replica = false},
    {.name = "SilentPeerWithoutGatewayStillChecksTheReplica",
     .reachable = {kVip},
     .gateway = "",
     .exit_code = 0,
     .log = {"VIP 198.51.100.100 alive!", "SLAVE RUNNING", "Replica completely aligned", "### END LOG #####"},
     .not_logged = {"Gateway"}},
    {.name = "SingleRunWithoutGatewayStopsReplicationAndFails",
     .gateway = "",
     .single_run = true,
     .exit_code = 1,
     .statements = {"stop slave;"},
     .threads_after = "No No"},
    {.name = "AlignedReplicaPasses",
     .exit_code = 0,
     .log = {"##### STARTING LOG #####", "Server is Fail-Over", "Peer 198.51.100.12 alive",
             "VIP 198.51.100.100 alive!", "SQL Running: yes, I/O Running: yes, Last Error: 0", "SLAVE RUNNING",
             "Replica completely aligned", "### END LOG #####"}},
    // The master wrote more between the two reads of the replica's status.
    {.name = "ReplicaThatExecutedPastTheFirstReadIsAligned",
     .replica = {{"EXEC_POS", "2300"}},
     .exit_code = 0,
     .log = {"SLAVE RUNNING", "Replica completely aligned"},
     .not_logged = {"not aligned"}},
    {.name = "ReplicaAlreadyInTheNextBinaryLogIsAligned",
     .replica = {{"EXEC_FILE", "mysql-bin.000008"}, {"EXEC_POS", "120"}},
     .exit_code = 0,
     .log = {"Replica completely aligned"}},
    {.name = "ReplicaBehindTheFirstReadIsNotAligned",
     .replica = {{"EXEC_POS", "1800"}},
     .exit_code = 1,
     .log = {"Executed replication mysql-bin.000007 of mysql-bin.000007 - Executed position 1800 of 2045",
             "ERROR: The replica is not aligned!"}},
    {.name = "ReplicaOfAnotherBinaryLogIsNotAligned",
     .replica = {{"EXEC_FILE", "other-bin.000009"}, {"EXEC_POS", "120"}},
     .exit_code = 1,
     .log = {"ERROR: The replica is not aligned!"}},
    {.name = "FirstFailedDatabasePingIsCounted",
     .db_up = false,
     .exit_code = 1,
     .log = {"Mariadb ping failed (count=1/3), skipping replication check"},
     .counters_after = {{kMysqlFailCount, "1\n"}},
     .reads_replica = false},
    {.name = "GarbageCounterCountsAsZero",
     .db_up = false,
     .counters = {{kMysqlFailCount, "x7\n"}},
     .exit_code = 1,
     .log = {"Mariadb ping failed (count=1/3), skipping replication check"},
     .counters_after = {{kMysqlFailCount, "1\n"}},
     .reads_replica = false},
    {.name = "CounterWithLeadingZeroIsDecimal",
     .db_up = false,
     .counters = {{kMysqlFailCount, "01\n"}},
     .exit_code = 1,
     .log = {"Mariadb ping failed (count=2/3), skipping replication check"},
     .counters_after = {{kMysqlFailCount, "2\n"}},
     .reads_replica = false},
    {.name = "AnsweringDatabaseLeavesNoCounter",
     .counters = {{kMysqlFailCount, "2\n"}},
     .exit_code = 0,
     .log = {"Replica completely aligned"},
     .counters_after = {{kMysqlFailCount, std::nullopt}}},
    {.name = "ThirdFailedPingRestartsTheDatabase",
     .db_up = false,
     .counters = {{kMysqlFailCount, "2\n"}},
     .exit_code = 0,
     .log = {"Mariadb DOWN! ... Trying to restart Mariadb", "Mariadb is UP ... OK!", "Replica completely aligned"},
     .counters_after = {{kMysqlFailCount, std::nullopt}}},
    {.name = "TwoFailedRestartsAreAFault",
     .db_up = false,
     .restart_ok = false,
     .counters = {{kMysqlFailCount, "2\n"}},
     .exit_code = 1,
     .log = {"Mariadb DOWN! ... Trying to restart Mariadb", "RESTART FAILED .. ABORTING",
             "RESTART FAILED .. ABORTING", "##### END LOG #####"},
     .counters_after = {{kMysqlFailCount, std::nullopt}},
     .notified = "FAULT 198.51.100.100\n",
     .reads_replica = false},
    {.name = "Repair1236Succeeds",
     .replica = {{"IO", "No"},
                 {"LAST_IO_ERRNO", "1236"},
                 {"LAST_IO_ERROR", "Got fatal error 1236 from master when reading data from binary log"}},
     .counters = {{k1236Count, "2\n"}},
     // The repair moved the read position: aligned again only next cycle.
     .exit_code = 1,
     .log = {"SQL Running: yes, I/O Running: no", "WARNING - I/O Thread stopped.",
             "error 1236 detected, attempting original repair (MASTER_LOG_POS=4)",
             "1236 repair succeeded (IO=yes SQL=yes)", "ERROR: The replica is not aligned!"},
     .statements = {"stop slave;", "CHANGE MASTER TO MASTER_LOG_POS=4;", "start slave;", "start slave;"},
     .counters_after = {{k1236Count, std::nullopt}},
     .threads_after = "Yes Yes"},
    {.name = "Failed1236RepairIsCountedAndTheStandbyIsNotEligible",
     .replica = {{"IO", "No"},
                 {"START_IO", "No"},
                 {"LAST_IO_ERRNO", "1236"},
                 {"LAST_IO_ERROR", "Got fatal error 1236 from master when reading data from binary log"}},
     .exit_code = 1,
     .log = {"1236 repair failed (attempt 1/3), will retry next cycle",
             "skipping start slave (auto-dbsync triggered or dbsync locked)",
             "ERROR: The replica I/O thread is stopped, not eligible for VIP ownership"},
     .statements = {"stop slave;", "CHANGE MASTER TO MASTER_LOG_POS=4;", "start slave;"},
     .counters_after = {{k1236Count, "1\n"}}},
    {.name = "Third1236FailureStartsAutoDbsyncAndTheHolderKeepsTheVip",
     .owns_vip = true,
     .replica = {{"IO", "No"},
                 {"START_IO", "No"},
                 {"LAST_IO_ERRNO", "1236"},
                 {"LAST_IO_ERROR", "Got fatal error 1236 from master when reading data from binary log"}},
     .counters = {{k1236Count, "2\n"}},
     .exit_code = 0,
     .log = {"Server owns VIP 198.51.100.100", "1236 repair failed 3 times, triggering auto-dbsync",
             "skipping start slave (auto-dbsync triggered or dbsync locked)"},
     .statements = {"stop slave;", "CHANGE MASTER TO MASTER_LOG_POS=4;", "start slave;"},
     .not_logged = {"not eligible"},
     .counters_after = {{k1236Count, std::nullopt}},
     .auto_dbsync = "auto-dbsync --errno 1236\n"},
    {.name = "DbsyncLockSkips1236Repair",
     .lock_held_elsewhere = true,
     .replica = {{"IO", "No"},
                 {"LAST_IO_ERRNO", "1236"},
                 {"LAST_IO_ERROR", "Got fatal error 1236 from master when reading data from binary log"}},
     .counters = {{k1236Count, "2\n"}},
     .exit_code = 1,
     .log = {"dbsync lock detected (pipeline-level), skipping check_io_errors",
             "skipping start slave (auto-dbsync triggered or dbsync locked)"},
     .counters_after = {{k1236Count, "2\n"}}},
    {.name = "Repair1594Succeeds",
     .replica = {{"SQL", "No"},
                 {"LAST_ERRNO", "1594"},
                 {"LAST_SQL_ERRNO", "1594"},
                 {"LAST_SQL_ERROR", "Relay log read failure: Could not parse relay log event entry."},
                 {"EXEC_POS", "1800"}},
     .counters = {{k1594Count, "1\n"}},
     .exit_code = 0,
     .log = {"SQL Running: no, I/O Running: yes, Last Error: 1594", "Start fixing database inconsistencies",
             "LAST_ERRNO: 1594, EXEC_MASTER_LOG_POS: 1800", "Successfully repaired database inconsistency issue",
             "### END LOG #####"},
     .statements = {"stop slave;", "reset slave;",
                    "CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000007', MASTER_LOG_POS=1800;", "start slave;"},
     .counters_after = {{k1594Count, std::nullopt}},
     .threads_after = "Yes Yes"},
    {.name = "Failed1594RepairIsCounted",
     .replica = {{"SQL", "No"},
                 {"START_SQL", "No"},
                 {"LAST_ERRNO", "1594"},
                 {"LAST_SQL_ERRNO", "1594"},
                 {"EXEC_POS", "1800"}},
     .counters = {{k1594Count, "garbage"}},
     .exit_code = 1,
     .log = {"1594 repair failed (attempt 1/3), will retry next cycle"},
     .statements = {"stop slave;", "reset slave;",
                    "CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000007', MASTER_LOG_POS=1800;", "start slave;"},
     .counters_after = {{k1594Count, "1\n"}}},
    {.name = "Third1594FailureStartsAutoDbsync",
     .replica = {{"SQL", "No"},
                 {"START_SQL", "No"},
                 {"LAST_ERRNO", "1594"},
                 {"LAST_SQL_ERRNO", "1594"},
                 {"EXEC_POS", "1800"}},
     .counters = {{k1594Count, "2\n"}},
     .exit_code = 1,
     .log = {"1594 repair failed 3 times, triggering auto-dbsync"},
     .statements = {"stop slave;", "reset slave;",
                    "CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000007', MASTER_LOG_POS=1800;", "start slave;"},
     .counters_after = {{k1594Count, std::nullopt}},
     .auto_dbsync = "auto-dbsync --errno 1594\n"},
    {.name = "DbsyncLockSkips1594Repair",
     .lock_held_elsewhere = true,
     .replica = {{"SQL", "No"}, {"LAST_ERRNO", "1594"}, {"LAST_SQL_ERRNO", "1594"}, {"EXEC_POS", "1800"}},
     .exit_code = 1,
     .log = {"dbsync in progress, skipping 1594 repair"}},
    {.name = "UnknownExecutedPositionRefuses1594Reset",
     .replica = {{"SQL", "No"}, {"LAST_ERRNO", "1594"}, {"LAST_SQL_ERRNO", "1594"}, {"EXEC_FILE", ""}},
     .exit_code = 1,
     .log = {"ERROR: The replica status is unknown!", "1594 repair failed (attempt 1/3), will retry next cycle"},
     .counters_after = {{k1594Count, "1\n"}}},
    {.name = "OtherSqlErrorPreventsVipOwnership",
     .replica = {{"SQL", "No"}, {"LAST_ERRNO", "1062"}, {"LAST_SQL_ERRNO", "1062"}},
     .exit_code = 1,
     .log = {"ERROR: The replica SQL error prevents VIP ownership: errno=1062", "### END LOG #####"}},
    {.name = "StoppedSqlThreadRestartsWithoutSkippingEvents",
     .replica = {{"SQL", "No"}, {"EXEC_POS", "1900"}},
     .exit_code = 0,
     .log = {"WARNING - Threads can be uncorrectly initialized: I/O Thread: yes - SQL Thread: no",
             "SLAVE RUNNING ... OK!", "Replica completely aligned"},
     .statements = {"stop slave;", "start slave until master_log_file='mysql-bin.000007',master_log_pos=2045"},
     .not_logged = {"skip"}},
    {.name = "DbsyncLockSkipsStartSlave",
     .lock_held_elsewhere = true,
     .replica = {{"SQL", "No"}, {"EXEC_POS", "1900"}},
     .exit_code = 1,
     .log = {"dbsync in progress, skipping start_slave", "dbsync in progress, skipping check_replication_errors",
             "ERROR: The replica is not aligned!"}},
    {.name = "StoppedThreadsAreStartedAgain",
     .replica = {{"IO", "No"}, {"SQL", "No"}},
     .exit_code = 0,
     .log = {"Master log file: mysql-bin.000007, master log pos: 2045",
             "Executed master log file: mysql-bin.000007, executed master log pos: 2045",
             "Replica is aligned, but threads are not running. Do more checks",
             "Master log file basename is not changed: mysql-bin.000007 current binlog prefix: mysql-bin",
             "SLAVE STOPPED ... Starting slave", "Replica completely aligned"},
     .statements = {"start slave;"},
     .threads_after = "Yes Yes"},
    // db-sync and auto-dbsync stop the replica under the lock while they
    // import: neither a start nor a reset may disturb it.
    {.name = "DbsyncLockLeavesStoppedThreadsStoppedOnTheStandby",
     .lock_held_elsewhere = true,
     .replica = {{"IO", "No"}, {"SQL", "No"}, {"BINLOG_BASENAME", "/var/lib/mysql/nimvex-bin"}},
     .exit_code = 1,
     .log = {"skipping start slave (auto-dbsync triggered or dbsync locked)",
             "ERROR: The replica is stopped for a dbsync, not eligible for VIP ownership"},
     .not_logged = {"SLAVE STOPPED", "resetting slave"},
     .threads_after = "No No"},
    {.name = "DbsyncLockLeavesStoppedThreadsStoppedOnTheHolder",
     .owns_vip = true,
     .lock_held_elsewhere = true,
     .replica = {{"IO", "No"}, {"SQL", "No"}},
     .exit_code = 0,
     .log = {"skipping start slave (auto-dbsync triggered or dbsync locked)"},
     .not_logged = {"SLAVE STOPPED", "not eligible"},
     .threads_after = "No No"},
    // An I/O thread that connects to nothing yet, with no coordinates read.
    {.name = "ReplicaWithoutCoordinatesIsStarted",
     .replica = {{"IO", "Connecting"}, {"MASTER_FILE", ""}, {"READ_POS", ""}},
     .exit_code = 1,
     .log = {"**WARNING** - Threads not running!"},
     .statements = {"start slave;"}},
    {.name = "DbsyncLockLeavesAReplicaWithoutCoordinatesAlone",
     .lock_held_elsewhere = true,
     .replica = {{"IO", "Connecting"}, {"MASTER_FILE", ""}, {"READ_POS", ""}},
     .exit_code = 1,
     .log = {"**WARNING** - Threads not running!", "skipping start slave (auto-dbsync triggered or dbsync locked)"}},
    {.name = "ChangedBinlogBasenameResetsTheSlave",
     .replica = {{"IO", "No"}, {"SQL", "No"}, {"BINLOG_BASENAME", "/var/lib/mysql/nimvex-bin"}},
     .exit_code = 1,
     .log = {"Master log file basename is changed: mysql-bin.000007 current binlog prefix: nimvex-bin",
             "Master log file basename changed, resetting slave", "SLAVE STOPPED ... Starting slave",
             "ERROR: The replica is not aligned!"},
     .statements = {"stop slave;", "reset slave;", "start slave;"}},
    {.name = "TakeoverAcceptedWhenAligned",
     .reachable = {kPeer, kGateway},
     .replica = {{"LINGER_ON", "^stop slave io_thread;$"}},
     .exit_code = 0,
     .log = {"VIP 198.51.100.100: unreachable!", "Replica completely aligned"},
     .statements = {"stop slave io_thread;", "stop slave;"},
     .threads_after = "No No"},
    {.name = "TakeoverRefusedWhenReplicaReadMoreThanItApplied",
     .reachable = {kPeer, kGateway},
     .replica = {{"EXEC_POS", "1800"}, {"CATCH_UP", "0"}},
     .exit_code = 1,
     .log = {"VIP 198.51.100.100: unreachable!",
             "Executed replication mysql-bin.000007 of mysql-bin.000007 - Executed position 1800 of 2045",
             "ERROR: The replica is not aligned!"},
     .statements = {"stop slave io_thread;", "start slave;"},
     .not_logged = {"Replica completely"},
     .threads_after = "Yes Yes"},
    {.name = "TakeoverRefusedWhenIoThreadIsNotRunning",
     .reachable = {kPeer, kGateway},
     .replica = {{"IO", "Connecting"}},
     .exit_code = 1,
     .log = {"ERROR: The replica I/O thread is not running before takeover: running=connecting"},
     .statements = {"start slave;"}},
    {.name = "TakeoverRefusedWhenSqlThreadIsStopped",
     .reachable = {kPeer, kGateway},
     .replica = {{"SQL", "No"}, {"START_SQL", "No"}},
     .exit_code = 1,
     .log = {"ERROR: The replica SQL thread is not ready for takeover: running=no, errno=0"},
     .statements = {"stop slave io_thread;", "start slave;"}},
    {.name = "TakeoverRefusedWhileDbsyncRuns",
     .reachable = {kPeer, kGateway},
     .lock_held_elsewhere = true,
     .exit_code = 1,
     .log = {"ERROR: dbsync is in progress, refusing replica takeover"},
     .reads_replica = false},
    {.name = "FailedResumeAfterRejectedTakeoverIsLogged",
     .reachable = {kPeer, kGateway},
     .replica = {{"EXEC_POS", "1800"}, {"FAIL", "^start slave;$"}},
     .exit_code = 1,
     .log = {"ERROR: The replica is not aligned!", "ERROR: Failed to resume the replica after rejected takeover"},
     .statements = {"stop slave io_thread;", "start slave;"}},
    {.name = "SigtermDuringTakeoverResumesReplication",
     .reachable = {kPeer, kGateway},
     // A client child that outlives the script still holds the lock's
     // descriptor: only an explicit unlock frees the lock.
     .replica = {{"SIGNAL_ON", "^stop slave io_thread;$"}, {"LINGER_ON", "^stop slave io_thread;$"}},
     .exit_code = 1,
     .log = {"VIP 198.51.100.100: unreachable!", "ERROR: Takeover interrupted, resuming replica"},
     .statements = {"stop slave io_thread;", "start slave;"},
     .not_logged = {"Replica completely"},
     .threads_after = "Yes Yes"},
};

// The row's name becomes part of the test's name, so it must be unique and may have only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ServiceCheckScriptTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

// The takeover records itself as the lock's owner: its process id, its
// tag and the time, one per line, written over the start of the file.
TEST_F(ServiceCheckScriptTest, TakeoverWritesTheLockOwnerLines) {
  // No row belongs to this test, so GetParam must not be called; the healthy replica is used as it
  // is.
  std::map<std::string, std::string> replica = kHealthyReplica;
  std::string replica_text;
  for (const auto& [k, v] : replica) replica_text += k + "=" + ShellQuote(v) + "\n";
  SetState("replica", replica_text);
  // The peer answers and the VIP does not, so the run is a takeover. The empty gateway argument
  // below keeps the missing gateway from ending it early.
  SetState("reachable", std::string(kPeer) + "\n");
  SetState("addrs", "");
  SetState("db_up", "");
  // The old text has 43 bytes. The new one has 35 plus the digits of the process id: with 4 digits
  // it covers 39, and the last 4 bytes, three zeros and a newline, stay as a fourth line. With 7
  // digits, the longest process id on Linux, the final newline still remains and counts as an
  // empty line.
  std::string lock = box_->WriteFile(kLockPath, "4242\nauto-1236-1700000000000000\n1700000000\n");
  auto before = std::chrono::system_clock::now();

  ExecResult r = box_->Run(script_, {kVip, "eth0", "", kPeer, "/nonexistent"}, {{"NVX_STATE", state_}});
  // Only an accepted takeover is examined here, so a refused one ends the test with the log as the
  // reason.
  ASSERT_EQ(r.exit_code, 0) << testing::FileText(box_->HostPath(kLogPath));

  std::vector<std::string> lines = Lines(testing::FileText(lock));
  ASSERT_GE(lines.size(), 3u);
  // The log opens with "#[", so the text from index 2 up to the closing bracket is the script's
  // process id. It must be the one that the script wrote into the lock file.
  std::string pid = testing::FileText(box_->HostPath(kLogPath)).substr(2);
  EXPECT_EQ(lines[0], pid.substr(0, pid.find(']')));
  EXPECT_EQ(lines[1], "service-check-takeover");
  long long at = std::stoll(lines[2]);
  // Whole seconds are compared, with one second of slack. The previous owner's time is far lower
  // than the clock's, so this also shows that the third line was written anew.
  EXPECT_GE(at, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1);
  // Not truncated: what the longer previous owner wrote beyond stays.
  EXPECT_EQ(lines.size(), 4u);
}

}  // namespace
}  // namespace nvx
