/*
 * Runs db-status through pavra2::Run against canned replies for the four status reads and checks
 * the JSON, the table and the failure path. The fixture registers one reply for each pair of node
 * and record kind. The local node is healthy, while the peer's SQL thread has stopped with an
 * error, so the same data serves the tests of normal output and of broken replication.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "fixtures/fake_runner.h"
#include "pavra2/app.h"

namespace nvx::pavra2 {
namespace {

using testing::FakeRunner;

const char kPeer[] = "198.51.100.12";

// Imitates the one-field-per-line listing of MySQL's slave status. Any sql value but "Yes" makes
// the lag NULL, and a non-empty error also sets a non-zero error number.
std::string SlaveListing(const std::string& host, const std::string& sql, const std::string& error) {
  return "             Slave_IO_State: Waiting for master to send event\n"
         "                Master_Host: " + host + "\n"
         "            Master_Log_File: bin.000003\n"
         "        Read_Master_Log_Pos: 900\n"
         "           Slave_IO_Running: Yes\n"
         "          Slave_SQL_Running: " + sql + "\n"
         "        Exec_Master_Log_Pos: 800\n"
         "      Seconds_Behind_Master: " + (sql == "Yes" ? "0" : "NULL") + "\n"
         "             Last_SQL_Errno: " + (error.empty() ? "0" : "1146") + "\n"
         "             Last_SQL_Error: " + error + "\n";
}

class DbStatusTest : public ::testing::Test {
 protected:
  DbStatusTest() {
    // A reply is picked by the master or slave word in the command line and by whether the peer's
    // address occurs there, which tells a remote read from a local one. The inner lambdas copy
    // their values because they run after this call has returned.
    auto answer = [this](bool peer, const std::string& what, std::string text) {
      runner_.OnCall(
          [peer, what](const ExecRequest& r) {
            std::string line = testing::CommandLine(r);
            return line.find("pavra2-mysql") != std::string::npos &&
                   line.find(what) != std::string::npos &&
                   (line.find(kPeer) != std::string::npos) == peer;
          },
          [text](const ExecRequest&) { return FakeRunner::Exited(0, text); });
    };
    answer(false, "master", "File: bin.000007\nPosition: 1200\n");
    answer(false, "slave", SlaveListing(kPeer, "Yes", ""));
    answer(true, "master", "File: bin.000003\nPosition: 900\n");
    answer(true, "slave",
           SlaveListing("198.51.100.11", "No", "Error 'Table 'nimvex.t' doesn't exist' on query"));
  }

  // Passing -peer each time keeps the command away from the install record, as the fixture
  // supplies no file system. The result joins both streams, standard output first.
  std::pair<int, std::string> RunDbStatus(std::vector<std::string> words) {
    std::ostringstream out, err;
    GlobalOpt opt;
    opt.out = &out;
    opt.err = &err;
    words.insert(words.begin(), {"pavra2", "db-status", "-peer", kPeer});
    int status = pavra2::Run(words, opt);
    return {status, out.str() + err.str()};
  }

  FakeRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
};

// Stopped replication is something to report, not a failure of the command, so the status is still
// 0.
TEST_F(DbStatusTest, JsonHoldsTheFourRecordsInOrderAlsoWithBrokenReplication) {
  auto [status, out] = RunDbStatus({"-json"});
  ASSERT_EQ(status, 0) << out;
  // Parsed as ordered_json too; a sorting type would lose the order that the key comparison
  // checks.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(out);
  std::vector<std::string> keys;
  for (auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Master", "Slave", "PeerMaster", "PeerSlave"}));
  EXPECT_EQ(doc["Master"]["File"], "bin.000007");
  EXPECT_EQ(doc["PeerSlave"]["Slave_SQL_Running"], "No");
  EXPECT_EQ(doc["PeerSlave"]["Last_SQL_Error"], "Error 'Table 'nimvex.t' doesn't exist' on query");
}

TEST_F(DbStatusTest, TableNamesEachNodeAsTheOtherReplicatesFromItAndShowsTheErrorInRed) {
  auto [status, out] = RunDbStatus({});
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("| Name "), std::string::npos) << out;
  EXPECT_NE(out.find("Local (198.51.100.11)"), std::string::npos) << out;
  EXPECT_NE(out.find("Peer (198.51.100.12)"), std::string::npos) << out;
  // The escape sequence 1;91 selects bold bright red and 0 resets it, so the colour must cover
  // exactly the error text.
  EXPECT_NE(out.find("\x1b[1;91mError 'Table 'nimvex.t' doesn't exist' on query\x1b[0m"),
            std::string::npos)
      << out;
}

TEST_F(DbStatusTest, AFailedReadEndsTheCommandWithoutATable) {
  // Registered after the fixture's replies and has to win over them. It hits the peer's slave
  // record, the last of the four reads, so three have succeeded by then and still no table may
  // appear. 255 is the status ssh uses for its own errors.
  runner_.OnCall(
      [](const ExecRequest& r) {
        std::string line = testing::CommandLine(r);
        return line.find(kPeer) != std::string::npos && line.find("slave") != std::string::npos;
      },
      [](const ExecRequest&) { return FakeRunner::Exited(255, "", "ssh: connect to host: timed out\n"); });
  auto [status, out] = RunDbStatus({});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.find("| Name"), std::string::npos) << out;
  EXPECT_NE(out.find("ssh: connect to host: timed out"), std::string::npos) << out;
}

}  // namespace
}  // namespace nvx::pavra2
