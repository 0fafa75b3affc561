/*
 * Exercises the management-node helpers without a real node: commands get scripted answers from a
 * fake runner, files live under a temporary root, and HTTP requests go to a small server on
 * loopback. The fixture installs the fakes through a ScopedSystem, and each test sets a command's
 * output or a file, calls one helper and checks the result, the error text and what was left
 * behind. Steps within a test build on each other, since scripted answers, files and recorded
 * commands persist until the fixture is destroyed. The UI configuration test stands apart because
 * its pipeline has to run in a real shell.
 */
#include "utils/mn_interaction.h"

#include <httplib.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/stand_in_runner.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using testing::FakeRunner;
using testing::RootedFileSystem;

// Members are built in declaration order: fs_ takes its root from dir_, and scope_ is given
// pointers to runner_ and fs_. scope_ therefore stays last, so that it is destroyed before the
// objects it points to.
class MnInteractionTest : public ::testing::Test {
 protected:
  MnInteractionTest() : fs_(dir_.path()), scope_(System{&runner_, &fs_, nullptr, nullptr}) {}

  // Searches the commands recorded since the fixture was built, not just those of the last call,
  // so a check that something did not run has to come before the step that runs it.
  bool Ran(const std::string& needle) const {
    for (const std::string& line : runner_.command_lines()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  RootedFileSystem fs_;
  FakeRunner runner_;
  ScopedSystem scope_;
};

TEST_F(MnInteractionTest, DemoteRestartsKeepalivedOnlyOnTheVipHolder) {
  // The temporary root has no status script yet, and that absence alone yields this error before
  // any scripted command matters.
  Status missing = Demote();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "HA environment not installed");

  fs_.Put(paths::kHaStatusScript, "#!/bin/bash\n", 0755);
  runner_.On("pavra2-status", 0, "Owns virtual address:   no\n");
  Status backup = Demote();
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().message(), "VIP not here, run this command in peer node");
  EXPECT_FALSE(Ran("systemctl"));

  // Without the "Owns virtual address" line the answer is neither yes nor no, so it gets an error
  // of its own instead of passing for a backup node.
  runner_.On("pavra2-status", 0, "Peer reachable: yes\n");
  Status odd = Demote();
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "unexpected output of 'pavra2 status'");

  runner_.On("pavra2-status", 0, "Peer reachable: yes\nOwns virtual address:   yes\n");
  EXPECT_TRUE(Demote());
  EXPECT_TRUE(Ran("systemctl restart keepalived"));
}

TEST_F(MnInteractionTest, ProcessListMarkerCountsOnlyALiveStartNodeRun) {
  EXPECT_FALSE(ShouldCheckStartNodeMysqlProcessList());

  // The arguments are separated by NUL bytes as in /proc, so the length is given explicitly;
  // otherwise the string would end after the program name. 55 is 21+1 for the path, 10+1 for the
  // command, 20+1 for the option and 1 for the literal's own terminator.
  fs_.Put("/proc/4242/cmdline",
          std::string("/usr/local/bin/pavra2\0start-node\0--mysql_process_list\0", 55));
  fs_.Put(paths::kStartNodeProcessListMarker, "4242\n");
  EXPECT_TRUE(ShouldCheckStartNodeMysqlProcessList());
  // A live marker survives the check, and the next step relies on it still being there.
  EXPECT_TRUE(fs_.Get(paths::kStartNodeProcessListMarker));

  // The id now belongs to another program: stale, removed.
  fs_.Put("/proc/4242/cmdline", std::string("/usr/bin/sleep\0start-node\0--mysql_process_list\0", 48));
  EXPECT_FALSE(ShouldCheckStartNodeMysqlProcessList());
  EXPECT_FALSE(fs_.Get(paths::kStartNodeProcessListMarker));

  // Text that is no process id is treated like a stale id: the answer is false and the marker
  // goes.
  fs_.Put(paths::kStartNodeProcessListMarker, "not a pid\n");
  EXPECT_FALSE(ShouldCheckStartNodeMysqlProcessList());
  EXPECT_FALSE(fs_.Get(paths::kStartNodeProcessListMarker));

  // The tool without the option does not count.
  fs_.Put("/proc/77/cmdline", std::string("pavra2\0start-node\0", 18));
  EXPECT_FALSE(isPavra2StartNodeMysqlProcessListProcess(77));
  // No cmdline file exists for 78, which stands for a process that has already ended.
  EXPECT_FALSE(isPavra2StartNodeMysqlProcessListProcess(78));

  ASSERT_TRUE(RequestStartNodeMysqlProcessList());
  // The marker holds the id of the process that asked, which is what lets a later check tell a
  // live run from a dead one.
  EXPECT_EQ(*fs_.Get(paths::kStartNodeProcessListMarker), std::to_string(getpid()) + "\n");
  EXPECT_TRUE(ClearStartNodeMysqlProcessList());
  // Clearing a marker that is already gone still succeeds, so callers need not check for it first.
  EXPECT_TRUE(ClearStartNodeMysqlProcessList());
}

TEST_F(MnInteractionTest, DiskUseAndMacAddress) {
  EXPECT_EQ(parseUsePercentage("Filesystem Size Used Avail Use% Mounted on\n"
                               "/dev/sda1   20G  8.1G  11G  43% /\n"),
            "43%");
  EXPECT_EQ(parseUsePercentage("Filesystem Size Used Avail Use% Mounted on\n"), "");
  EXPECT_EQ(parseUsePercentage("Filesystem\n/dev/sda1 20G\n"), "");

  runner_.On("df -h /", 0, "Filesystem Size Used Avail Use% Mounted on\n/dev/vda 9G 9G 0 100% /\n");
  Result<std::string> use = GetLocalDiskUsePercentage();
  ASSERT_TRUE(use);
  EXPECT_EQ(*use, "100%");
  // The new answer for the same command replaces the earlier one; now the exit status decides, and
  // the output is not parsed for a percentage.
  runner_.On("df -h /", 1, "df: cannot read\n");
  Result<std::string> failed = GetLocalDiskUsePercentage();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("get local disk space failed: "));

  fs_.Put("/sys/class/net/eth0/address", "52:54:00:12:34:56\n");
  EXPECT_EQ(*GetDeviceMacAddress("eth0"), "52:54:00:12:34:56");
  EXPECT_FALSE(GetDeviceMacAddress("eth9"));
}

// A management node stand-in on loopback answering the readiness request.
class FakeApi {
 public:
  // The port is bound before the thread starts, so port() is valid as soon as the constructor
  // returns and no fixed port number is needed.
  explicit FakeApi(int status) {
    server_.Post("/nimvex/api", [this, status](const httplib::Request& req, httplib::Response& res) {
      body_ = req.body;
      content_type_ = req.get_header_value("Content-Type");
      res.status = status;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes the listening call return so that join() can finish; a thread still joinable at
  // its destruction would terminate the program.
  ~FakeApi() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Filled by the handler on the server thread before the response goes out, so a test reads these
  // after the check has returned.
  std::string body_;
  std::string content_type_;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(MnInteractionTest, ReadinessRequestGoesToTheConfiguredPort) {
  FakeApi ready(200);
  runner_.On("show_configuration", 0, std::to_string(ready.port()) + "\n");
  EXPECT_TRUE(CheckMnResponseWithTimeoutInSeconds(5));
  EXPECT_EQ(ready.body_, R"({"org.nimvex.header.apimediator.APIIsReadyToGoMsg": {}})");
  EXPECT_EQ(ready.content_type_, "application/json");

  // The first server is still running here. Had the port been remembered from the first call, the
  // request would reach that one and succeed, so the 503 also shows that the port is looked up
  // again.
  FakeApi starting(503);
  runner_.On("show_configuration", 0, std::to_string(starting.port()) + "\n");
  Status s = CheckMnResponseWithTimeoutInSeconds(5);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unexpected response: 503");
}

// The UI's configuration read through a real shell, with a stand-in
// control command.
TEST(UiPropertyValueTest, ValueOnlyWhenTheControlCommandWorks) {
  testing::StandInRunner runner;
  ScopedSystem scope({&runner, nullptr, nullptr, nullptr});
  // The script rejects any other subcommand and also writes a line naming the key to standard
  // error, which must not end up in the value when the command succeeds.
  runner.AddProgram("nimvex-ctl",
                    "[ \"$1\" = show_ui_config ] || exit 2\n"
                    "echo 'server_port=5443'; echo 'enable_ssl=true'\n"
                    "echo 'server_port is deprecated' >&2\n");
  UiPropertyValue port = GetUIPropertyValue("server_port");
  ASSERT_FALSE(port.error) << port.error->message();
  EXPECT_EQ(port.value, "5443");
  // With pipefail the pipeline reports a failure of nimvex-ctl; without it awk's own success would
  // hide that failure.
  EXPECT_EQ(runner.command_lines().back(),
            "sudo bash -c set -o pipefail; nimvex-ctl show_ui_config | awk -F= "
            "'/server_port/{print $2}'");

  // The UI's configuration unreadable: nothing printed becomes the value.
  runner.AddProgram("nimvex-ctl",
                    "echo 'server_port=5000'\n"
                    "echo 'ui config: permission denied' >&2\n"
                    "exit 1\n");
  // awk still prints 5000 here, because the script emits the setting before it exits with 1. The
  // value must be dropped on account of the status.
  port = GetUIPropertyValue("server_port");
  EXPECT_EQ(port.value, "");
  ASSERT_TRUE(port.error);
  EXPECT_EQ(port.error->message(), "exit status 1: ui config: permission denied");
}

}  // namespace
}  // namespace nvx
