/*
 * Runs the configuration commands through pavra2::Run and checks the exit status, both output
 * streams and the install record left behind. The fixture replaces the system with a fake command
 * runner and a file system rooted in a temporary directory. A test places a record with Put, runs
 * the tool, then looks at the record and at the commands the runner saw. Storing a record goes
 * through a command, so an empty command list shows that nothing was stored.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/paths.h"
#include "fixtures/fake_runner.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "pavra2/app.h"

namespace nvx::pavra2 {
namespace {

using testing::FakeRunner;
using testing::RootedFileSystem;

// Laid out just as the tool prints a record, so the same text serves as stored input and as
// expected output. It has no final newline because show-config adds one.
const char kRecord[] = R"({
  "nodeip": "172.20.0.3",
  "peerip": "172.20.0.4",
  "peerport": 22,
  "dbvip": "172.20.0.2",
  "nic": "br_eth0",
  "gw": "172.20.0.1",
  "datalink": "",
  "ipv4": {
    "enabled": true,
    "virtualIp": "172.20.0.2",
    "nodeIp": "172.20.0.3",
    "peerIp": "172.20.0.4",
    "gateway": "172.20.0.1"
  },
  "vrid": 51,
  "execUser": "root",
  "version": 0,
  "checkInterval": "",
  "checkTimeout": "",
  "checkRetries": "5",
  "baseInterval": "",
  "maxInterval": "",
  "flushBinLogInterval": ""
})";

const char kUpdateConfigUsage[] =
    "usage: pavra2 update-config [ option ]\n"
    "\n"
    "Update Nimvex HA Configuration.\n"
    "  -peer-ssh-port int\n"
    "    \tSSH port for peer node\n";

class ConfigCommandsTest : public ::testing::Test {
 protected:
  // Connects the two fakes so that file commands sent to the runner act on the rooted file system;
  // the test that stores a new port relies on this to see the changed record.
  ConfigCommandsTest() { ServeFileCommands(runner_, fs_); }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  // Each call gets fresh streams, but the files and the list of recorded commands carry over
  // between calls in the same test.
  Outcome RunTool(std::vector<std::string> words) {
    words.insert(words.begin(), "pavra2");
    std::ostringstream out, err;
    GlobalOpt opt;
    opt.out = &out;
    opt.err = &err;
    int status = pavra2::Run(words, opt);
    return {status, out.str(), err.str()};
  }

  // The order of these members matters: fs_ takes its root from dir_, and system_ points at
  // runner_ and fs_. Destruction runs backwards, so system_ goes before the objects it refers to.
  testing::TempDir dir_;
  RootedFileSystem fs_{dir_.path()};
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, &fs_, nullptr, nullptr}};
};

TEST_F(ConfigCommandsTest, ShowConfigPrintsTheRecord) {
  fs_.Put(paths::kInstallRecord, kRecord);
  Outcome o = RunTool({"show-config", "ignored"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string(kRecord) + "\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(ConfigCommandsTest, ShowConfigPrintsAddressesBare) {
  // The stored address has blanks and brackets around it, which must be gone in the output.
  // peerport is left out here and must appear as 22.
  fs_.Put(paths::kInstallRecord, R"({"nodeip": " [fd00:1::3] ", "vrid": 3})");
  Outcome o = RunTool({"show-config"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("\"nodeip\": \"fd00:1::3\",\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"peerport\": 22,\n"), std::string::npos) << o.out;
}

TEST_F(ConfigCommandsTest, ShowConfigWithoutRecord) {
  Outcome o = RunTool({"show-config"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "HA config not found: open /etc/pavra2.conf: No such file or directory\n");

  // The record now exists but breaks off before a value. Only the beginning of the message is
  // compared, since the rest depends on the JSON parser.
  fs_.Put(paths::kInstallRecord, R"({"nodeip": "172.20.0.3", "vrid": )");
  o = RunTool({"show-config"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("HA config not found: invalid JSON: ", 0), 0u) << o.err;
}

TEST_F(ConfigCommandsTest, UpdateConfigRefusesBadInputWithoutTouchingTheRecord) {
  fs_.Put(paths::kInstallRecord, kRecord);
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string usage = kUpdateConfigUsage;
  // 65536 is just above the accepted range of 1 to 65535. Zero prints the usage instead of a range
  // error, so -1 is the nearest value below that is reported as invalid.
  const Case cases[] = {
      {{"update-config"}, usage},
      {{"update-config", "-peer-ssh-port=0"}, usage},
      {{"update-config", "-h"}, usage},
      {{"update-config", "-peer-ssh-port", "ssh"},
       "invalid value \"ssh\" for flag -peer-ssh-port: parse error\n" + usage},
      {{"update-config", "-port", "2222"}, "flag provided but not defined: -port\n" + usage},
      {{"update-config", "-peer-ssh-port", "65536"}, "invalid port number: 65536\n"},
      {{"update-config", "--peer-ssh-port=-1"}, "invalid port number: -1\n"},
      {{"update-config", "-peer-ssh-port", "2222", "now"},
       "too many args for 'update-config': [\"now\"]\n"},
      {{"update-config", "-peer-ssh-port", "2222", "a b", "c\"d"},
       "too many args for 'update-config': [\"a b\" \"c\\\"d\"]\n"},
      {{"update-config", "extra"}, "too many args for 'update-config': [\"extra\"]\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTool(c.words);
    EXPECT_EQ(o.status, 1) << c.words.back();
    EXPECT_EQ(o.out, "") << c.words.back();
    EXPECT_EQ(o.err, c.err) << c.words.back();
  }
  EXPECT_EQ(fs_.Get(paths::kInstallRecord), std::string(kRecord));
  EXPECT_TRUE(runner_.command_lines().empty());
}

TEST_F(ConfigCommandsTest, UpdateConfigWithTheStoredPortWritesNothing) {
  fs_.Put(paths::kInstallRecord, kRecord);
  Outcome o = RunTool({"update-config", "-peer-ssh-port", "22"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_TRUE(runner_.command_lines().empty());
}

TEST_F(ConfigCommandsTest, UpdateConfigStoresTheNewPort) {
  // Stored with mode 0644 so that the check for 0640 below proves that the mode is set on writing
  // and not inherited from the old file.
  fs_.Put(paths::kInstallRecord, kRecord, 0644);
  Outcome o = RunTool({"update-config", "--peer-ssh-port=2222"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out + o.err, "");
  std::string expected = kRecord;
  // 14 is the length of "peerport": 22 with its quotes: ten characters for the quoted name, two
  // for the colon and space, two for the number. The rest of the record must stay as it was.
  expected.replace(expected.find("\"peerport\": 22"), 14, "\"peerport\": 2222");
  EXPECT_EQ(fs_.Get(paths::kInstallRecord), expected);
  EXPECT_EQ(RealFileSystem().Stat(fs_.HostPath(paths::kInstallRecord))->mode & 0777, 0640u);
  // The new content is put in a temporary file and moved over the record, which takes a single
  // command.
  ASSERT_EQ(runner_.command_lines().size(), 1u);
  EXPECT_NE(runner_.command_lines()[0].find("mv -f -- '/tmp/tmpFile"), std::string::npos);
}

TEST_F(ConfigCommandsTest, UpdateConfigWithoutRecord) {
  Outcome o = RunTool({"update-config", "-peer-ssh-port", "2222"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "HA config not found: open /etc/pavra2.conf: No such file or directory\n");
  // A failed update must not leave a new record behind.
  EXPECT_FALSE(fs_.Get(paths::kInstallRecord));
}

TEST_F(ConfigCommandsTest, SampleConfig) {
  // Both variables are fixed for the test, so the environment it runs in cannot change the
  // expected passwords.
  testing::ScopedEnv no_db_password("NIMVEX_DEFAULT_DB_ROOT_PASSWORD", "");
  testing::ScopedEnv no_ssh_password("PAVRA2_SAMPLE_SSH_PASSWORD", "");
  Outcome o = RunTool({"sample-config"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, R"({
  "gateway": "172.20.0.1",
  "datalink": "",
  "virtualIp": "172.20.0.2",
  "myIp": "172.20.0.3",
  "peerIp": "172.20.0.4",
  "peerSshUser": "root",
  "peerSshPass": "drulvine",
  "peerSshPort": 22,
  "dbRootPass": "tarvo.kiln.gobemirdex",
  "interface": "br_eth0",
  "timeServer": "172.20.0.3"
}
)");
  testing::ScopedEnv db_password("NIMVEX_DEFAULT_DB_ROOT_PASSWORD", "site<pw>");
  o = RunTool({"sample-config"});
  EXPECT_NE(o.out.find(R"("dbRootPass": "site\u003cpw\u003e",)"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace nvx::pavra2
