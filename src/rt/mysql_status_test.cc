/*
 * Checks the parsers, the JSON form, the side-by-side comparison and the script readers against
 * canned text, without a database or a peer. One constant script report feeds parsing, JSON and
 * comparison tests and is also the fake runner's default answer, so a change to it moves
 * expectations in several places. The reader tests share a fixture that puts a fake command runner
 * and a rooted file system in place of the real ones. They set a reply for a fragment of the
 * command, call a reader, and check the record, the error text or the exact command lines.
 */
#include "rt/mysql_status.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "fixtures/fake_runner.h"
#include "fixtures/keepalived_conf.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using testing::FakeRunner;

// What the database script prints: a short report, then both listings.
const char kScriptOutput[] =
    "Status report from (Self / Peer) is (198.51.100.11 / 198.51.100.12)\n"
    "===================================================================\n"
    "           Owns virtual address:   yes\n"
    "          Self / Peer reachable:   yes / yes\n"
    "             Keepalived status:   active\n"
    "                  MySQL status:   mysqld is alive\n"
    "*************************** 1. row ***************************\n"
    "            File: mysql-bin.000007\n"
    "        Position: 1234\n"
    "    Binlog_Do_DB: \n"
    "Binlog_Ignore_DB: \n"
    "*************************** 1. row ***************************\n"
    "                Slave_IO_State: Waiting for master to send event\n"
    "                   Master_Host: 198.51.100.12\n"
    "                   Master_User: nimvex_repl\n"
    "                   Master_Port: 3306\n"
    "                 Connect_Retry: 10\n"
    "               Master_Log_File: mysql-bin.000003\n"
    "           Read_Master_Log_Pos: 888\n"
    "                Relay_Log_File: mysql-relay-bin.000002\n"
    "                 Relay_Log_Pos: 1086\n"
    "         Relay_Master_Log_File: mysql-bin.000003\n"
    "              Slave_IO_Running: Yes\n"
    "             Slave_SQL_Running: Yes\n"
    "                    Last_Errno: 0\n"
    "                    Last_Error: \n"
    "                  Skip_Counter: 0\n"
    "           Exec_Master_Log_Pos: 888\n"
    "               Relay_Log_Space: 1395\n"
    "         Seconds_Behind_Master: 0\n"
    "                 Last_IO_Errno: 0\n"
    "                 Last_IO_Error: \n"
    "                Last_SQL_Errno: 0\n"
    "                Last_SQL_Error: \n"
    "              Master_Server_Id: 2\n";

TEST(MysqlStatusParseTest, ReadsBothListingsOutOfTheScriptReport) {
  // Report lines such as "MySQL status" have a colon and are split like the others, but match no
  // field. Relay_Log_File from the second listing must not replace File.
  MysqlMasterStatus m = ParseMysqlMasterStatus(kScriptOutput);
  EXPECT_EQ(m, (MysqlMasterStatus{"mysql-bin.000007", 1234}));

  // The same text is read again from the start; here File and Position are the names that get
  // ignored.
  MysqlSlaveStatus s = ParseMysqlSlaveStatus(kScriptOutput);
  EXPECT_EQ(s.Slave_IO_State, "Waiting for master to send event");
  EXPECT_EQ(s.Master_Host, "198.51.100.12");
  EXPECT_EQ(s.Master_User, "nimvex_repl");
  EXPECT_EQ(s.Master_Port, 3306);
  EXPECT_EQ(s.Connect_Retry, 10);
  EXPECT_EQ(s.Master_Log_File, "mysql-bin.000003");
  EXPECT_EQ(s.Read_Master_Log_Pos, 888);
  EXPECT_EQ(s.Relay_Log_File, "mysql-relay-bin.000002");
  EXPECT_EQ(s.Relay_Log_Pos, 1086);
  EXPECT_EQ(s.Relay_Master_Log_File, "mysql-bin.000003");
  EXPECT_EQ(s.Slave_IO_Running, "Yes");
  EXPECT_EQ(s.Slave_SQL_Running, "Yes");
  EXPECT_EQ(s.Exec_Master_Log_Pos, 888);
  EXPECT_EQ(s.Relay_Log_Space, 1395);
  EXPECT_EQ(s.Seconds_Behind_Master, 0);
  EXPECT_EQ(s.Master_Server_Id, 2);
  // The line is present but has no value, so the field keeps its default.
  EXPECT_EQ(s.Last_SQL_Error, "");
}

TEST(MysqlStatusParseTest, FieldRules) {
  // A predicate instead of a whole expected record lets a case speak only of the field its rule
  // concerns.
  struct Case {
    const char* name;
    const char* text;
    std::function<bool(const MysqlSlaveStatus&)> holds;
  };
  // Some inputs turn on exact numbers: 8589934592 is 2^33, which a 32-bit field would reduce to 0,
  // so it shows that positions are kept in 64 bits. In the exact-name case the first line fails on
  // letter case and the second on the blank before the colon.
  const Case cases[] = {
      {"NULL delay reads as 0", "Seconds_Behind_Master: NULL\n",
       [](const MysqlSlaveStatus& s) { return s.Seconds_Behind_Master == 0; }},
      {"IPv6 host split at the first colon only", "   Master_Host: fd00:5ee::12\n",
       [](const MysqlSlaveStatus& s) { return s.Master_Host == "fd00:5ee::12"; }},
      {"error text with colons kept whole",
       "Last_IO_Error: Got fatal error 1236 from master: 'Could not find first log'\n",
       [](const MysqlSlaveStatus& s) {
         return s.Last_IO_Error == "Got fatal error 1236 from master: 'Could not find first log'";
       }},
      {"empty value leaves the field", "Master_Host: 10.0.0.2\nMaster_Host:\n",
       [](const MysqlSlaveStatus& s) { return s.Master_Host == "10.0.0.2"; }},
      {"later line wins", "Read_Master_Log_Pos: 4\nRead_Master_Log_Pos: 9\n",
       [](const MysqlSlaveStatus& s) { return s.Read_Master_Log_Pos == 9; }},
      {"32-bit field keeps the low bits", "Last_Errno: 4294967297\n",
       [](const MysqlSlaveStatus& s) { return s.Last_Errno == 1; }},
      {"64-bit positions", "Exec_Master_Log_Pos: 8589934592\n",
       [](const MysqlSlaveStatus& s) { return s.Exec_Master_Log_Pos == 8589934592; }},
      {"name must match exactly", "master_host: x\nMaster_Host : y\n",
       [](const MysqlSlaveStatus& s) { return s.Master_Host.empty(); }},
      {"CRLF from a forced terminal", "Slave_IO_Running: Connecting\r\n",
       [](const MysqlSlaveStatus& s) { return s.Slave_IO_Running == "Connecting"; }},
  };
  // The check is not fatal, so one broken rule does not hide the cases after it; the label tells
  // which one failed.
  for (const Case& c : cases) EXPECT_TRUE(c.holds(ParseMysqlSlaveStatus(c.text))) << c.name;
}

TEST(MysqlStatusParseTest, MasterFileAndPosition) {
  // The leading tab and spaces are trimmed before the name is compared.
  EXPECT_EQ(ParseMysqlMasterStatus("\t   File: mysql-bin.000002\n").File, "mysql-bin.000002");
  // The name ends in "File", which is not enough for a match.
  EXPECT_EQ(ParseMysqlMasterStatus("Relay_Log_File: mysql-relay-bin.000002\n").File, "");
  EXPECT_EQ(ParseMysqlMasterStatus("Position: abc\n").Position, 0);
  // With no colon the line is skipped, and the result equals a freshly made record.
  EXPECT_EQ(ParseMysqlMasterStatus("garbage without colon\n"), MysqlMasterStatus{});
}

TEST(MysqlStatusJsonTest, KeysAndEmptyErrorsLeftOut) {
  // The dumped text is compared as a whole, so the key order is part of what is checked.
  EXPECT_EQ(nlohmann::ordered_json(MysqlMasterStatus{"mysql-bin.000001", 328}).dump(),
            R"({"File":"mysql-bin.000001","Position":328})");

  MysqlSlaveStatus s = ParseMysqlSlaveStatus(kScriptOutput);
  std::string dumped = nlohmann::ordered_json(s).dump();
  // The canned report has three empty error messages. Their keys are missing here, while the
  // matching Errno keys still appear with 0.
  EXPECT_EQ(dumped,
            R"({"Slave_IO_State":"Waiting for master to send event","Master_Host":"198.51.100.12",)"
            R"("Master_User":"nimvex_repl","Master_Port":3306,"Connect_Retry":10,)"
            R"("Master_Log_File":"mysql-bin.000003","Read_Master_Log_Pos":888,)"
            R"("Relay_Log_File":"mysql-relay-bin.000002","Relay_Log_Pos":1086,)"
            R"("Relay_Master_Log_File":"mysql-bin.000003","Slave_IO_Running":"Yes",)"
            R"("Slave_SQL_Running":"Yes","Last_Errno":0,"Skip_Counter":0,)"
            R"("Exec_Master_Log_Pos":888,"Relay_Log_Space":1395,"Seconds_Behind_Master":0,)"
            R"("Last_IO_Errno":0,"Last_SQL_Errno":0,"Master_Server_Id":2})");

  s.Last_SQL_Errno = 1062;
  s.Last_SQL_Error = "Duplicate entry";
  dumped = nlohmann::ordered_json(s).dump();
  // Once set, the message takes its place between its number and Master_Server_Id instead of being
  // added at the end; the search string spans all three keys to prove it.
  EXPECT_NE(dumped.find(R"("Last_SQL_Errno":1062,"Last_SQL_Error":"Duplicate entry","Master_Server_Id")"),
            std::string::npos)
      << dumped;
}

TEST(CompareMasterAndSlaveTest, RowsInOrder) {
  // The local master agrees with what the peer's replica has read, file 000004 at 500, but the
  // peer master at 77 in file 000009 differs from the local replica's 888 in file 000003. Mixed-up
  // arguments would therefore change the rows.
  MysqlMasterStatus local_master{"mysql-bin.000004", 500};
  MysqlMasterStatus peer_master{"mysql-bin.000009", 77};
  MysqlSlaveStatus local_slave = ParseMysqlSlaveStatus(kScriptOutput);
  // Fields not set below keep their defaults and show as "0" or "" in the peer column, as in
  // Exec_Master_Log_Pos and Relay_Master_Log_File.
  MysqlSlaveStatus peer_slave;
  peer_slave.Master_Server_Id = 1;
  peer_slave.Master_Log_File = "mysql-bin.000004";
  peer_slave.Read_Master_Log_Pos = 500;
  peer_slave.Relay_Log_File = "mysql-relay-bin.000011";
  peer_slave.Relay_Log_Pos = 12;
  peer_slave.Slave_IO_Running = "Connecting";
  peer_slave.Slave_SQL_Running = "No";
  peer_slave.Seconds_Behind_Master = 0;
  peer_slave.Skip_Counter = 3;
  peer_slave.Last_IO_Error = "error reconnecting to master";

  // The first value always comes from the local node and the second from the peer. So Local->Peer
  // shows the local master beside the peer's replica, and Peer->Local shows the local replica
  // beside the peer's master. Rows about a log place join file and position with a comma, as in
  // "mysql-bin.000004, 500".
  std::vector<ComparisonRow> want = {
      {"Master_Server_Id", "2", "1"},
      {"Local->Peer", "mysql-bin.000004, 500", "mysql-bin.000004, 500"},
      {"Peer->Local", "mysql-bin.000003, 888", "mysql-bin.000009, 77"},
      {"Seconds_Behind_Master", "0", "0"},
      {"Skip_Counter", "0", "3"},
      {"Relay_Master_Log_File", "mysql-bin.000003", ""},
      {"Exec_Master_Log_Pos", "888", "0"},
      {"Relay_Log_File", "mysql-relay-bin.000002, 1086", "mysql-relay-bin.000011, 12"},
      {"Relay_Log_Space", "1395", "0"},
      {"Slave_IO_Running", "Yes", "Connecting"},
      {"Slave_SQL_Running", "Yes", "No"},
      {"Slave_IO_State", "Waiting for master to send event", ""},
      {"Last_IO_Error", "", "error reconnecting to master"},
      {"Last_SQL_Error", "", ""},
  };
  EXPECT_EQ(CompareMasterAndSlave(&local_master, &peer_master, &local_slave, &peer_slave), want);
}

TEST(CompareMasterAndSlaveTest, AnyMissingRecordGivesTheErrorRow) {
  // Default records are enough here, since only a null pointer makes a record count as missing,
  // not empty content.
  MysqlMasterStatus m;
  MysqlSlaveStatus s;
  std::vector<ComparisonRow> error = {{"Error", "mysql status is unavailable", ""}};
  // Each call leaves out a different one of the four, so a check forgotten for one argument would
  // show.
  EXPECT_EQ(CompareMasterAndSlave(nullptr, &m, &s, &s), error);
  EXPECT_EQ(CompareMasterAndSlave(&m, nullptr, &s, &s), error);
  EXPECT_EQ(CompareMasterAndSlave(&m, &m, nullptr, &s), error);
  EXPECT_EQ(CompareMasterAndSlave(&m, &m, &s, nullptr), error);
}

// Sets up a node that looks deployed and whose database script answers with the canned report, so
// a test changes only the part it is about.
class MysqlStatusReadersTest : public ::testing::Test {
 protected:
  MysqlStatusReadersTest() {
    ServeFileCommands(runner_, fs_);
    // The node facts depend on this file: once it is removed, a lookup with an empty peer address
    // fails with "HA environment not deployed".
    fs_.Put(paths::kInstalledTool, "");
    fs_.Put(paths::kKeepalivedConf, testing::KeepalivedConf());
    runner_.On("show-config", 0, "nimvex\n");
    // This is the default reply; a test that calls On again with the same fragment gets its own
    // reply from then on.
    runner_.On("pavra2-mysql", 0, kScriptOutput);
  }

  // The order of these members matters. The file system needs the directory's path, and system_
  // holds the addresses of the runner and the file system, so it has to be built after them and
  // destroyed before them.
  testing::TempDir dir_;
  testing::RootedFileSystem fs_{dir_.path()};
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, &fs_, nullptr, nullptr}};
};

TEST_F(MysqlStatusReadersTest, LocalRunsTheScriptUnderSudo) {
  Result<MysqlMasterStatus> m = GetMysqlMasterStatus(nullptr, false);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Position, 1234);
  Result<MysqlSlaveStatus> s = GetMysqlSlaveStatus();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Master_Server_Id, 2);
  // Two reads give two runs with different arguments: the script is run anew for each status, even
  // though one output already holds both.
  EXPECT_EQ(runner_.command_lines(),
            (std::vector<std::string>{
                "sudo bash -c bash /usr/local/pavra2/bin/pavra2-mysql master",
                "sudo bash -c bash /usr/local/pavra2/bin/pavra2-mysql slave"}));

  // The text is the command's standard output, and it does not reach the error message, which
  // carries only the exit status.
  runner_.On("pavra2-mysql", 1, "bash: /usr/local/pavra2/bin/pavra2-mysql: No such file\n");
  s = GetMysqlSlaveStatus();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "pavra2-mysql: exit status 1");
}

TEST_F(MysqlStatusReadersTest, RemoteThroughTheWrapper) {
  // Password-less mode: ssh with a forced terminal, lines end in CRLF.
  SshClientWrapper wrapper = NewSshWrapper(nullptr, true, "root", "198.51.100.12", 2222);
  // The carriage returns must be gone before the values are stored, or the file name would end in
  // one and the records would not be equal.
  runner_.On("pavra2-mysql", 0, "File: mysql-bin.000005\r\nPosition: 99\r\n");
  Result<MysqlMasterStatus> m = GetMysqlMasterStatus(&wrapper, true);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (MysqlMasterStatus{"mysql-bin.000005", 99}));
  // The double quotes keep the script path and its argument together as one command for bash -c on
  // the far side. The port given to the wrapper appears as -p 2222.
  EXPECT_EQ(runner_.command_lines().back(),
            "ssh -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 -o "
            "ServerAliveCountMax=3 -p 2222 -ttq root@198.51.100.12 sudo bash -c \"bash "
            "/usr/local/pavra2/bin/pavra2-mysql master\"");

  // 255 is the status ssh itself returns when the connection fails.
  runner_.On("pavra2-mysql", 255, "");
  m = GetMysqlMasterStatus(&wrapper, true);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "remote pavra2-mysql: exit status 255");
  // A remote read without a wrapper gives an error before any command is run.
  EXPECT_FALSE(GetMysqlMasterStatus(nullptr, true));
}

TEST_F(MysqlStatusReadersTest, PeerByAddressAsTheCurrentUser) {
  // The address carries its own port, which has to come out as -p 2222, apart from the host.
  Result<MysqlSlaveStatus> s = GetPeerMysqlSlaveStatus("198.51.100.12:2222");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Read_Master_Log_Pos, 888);
  std::vector<std::string> lines = runner_.command_lines();
  // The lines are indexed next, so the count is checked fatally. The first command only runs date
  // on the peer to see that access works; the script follows in the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ssh -o BatchMode=yes"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("-p 2222 'root@198.51.100.12' date"), std::string::npos) << lines[0];
  // env -i clears the environment except for TERM, and -tt makes ssh allocate a terminal even when
  // its own input is not one.
  EXPECT_EQ(lines[1],
            "env -i TERM=dumb sudo -u root /usr/bin/ssh -o BatchMode=yes -o ConnectTimeout=5 -o "
            "ServerAliveInterval=5 -o ServerAliveCountMax=3 -p 2222 -q -tt 198.51.100.12 sudo "
            "'/usr/local/pavra2/bin/pavra2-mysql' 'slave'");
}

TEST_F(MysqlStatusReadersTest, PeerFailuresPreferTheRemoteStandardError) {
  // The leading blanks and the line end are trimmed, so the remote text joins the prefix without a
  // gap or a break.
  runner_.On("pavra2-mysql", FakeRunner::Exited(1, "", "  sudo: a password is required\r\n"));
  Result<MysqlMasterStatus> m = GetPeerMysqlMasterStatus("198.51.100.12");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "pavra2-mysql: peer failed, sudo: a password is required");

  // With nothing on standard error, the message falls back to the exit status.
  runner_.On("pavra2-mysql", FakeRunner::Exited(255));
  m = GetPeerMysqlMasterStatus("198.51.100.12");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "pavra2-mysql: peer failed, exit status 255");
}

TEST_F(MysqlStatusReadersTest, EmptyPeerAddressUsesTheNodeFactsAndHintsAtThePort) {
  // The fragment matches the ssh options, so the access check itself fails and the script is not
  // reached. The text on standard error does not appear in the message: for a peer taken from the
  // node facts the error holds the exit status and the port hint.
  runner_.On("BatchMode", 255, "", "ssh: connect to host 172.20.0.4 port 22: Connection refused\n");
  Result<MysqlSlaveStatus> s = GetPeerMysqlSlaveStatus("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "access root@172.20.0.4:22 exit status 255\n\n"
            "use 'pavra2 status -peer root@172.20.0.4:N' to use SSH port N other than 22\n");

  // Without the installed tool the node facts fail first, so no peer is contacted and no port hint
  // is added.
  fs_.Remove(paths::kInstalledTool);
  s = GetPeerMysqlSlaveStatus("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "HA environment not deployed");
}

}  // namespace
}  // namespace nvx
