#include "utils/nimvex_ctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/system.h"
#include "fixtures/stand_in_runner.h"

namespace nvx {
namespace {

// Commands run for real through a real shell, with a stand-in control
// command first on PATH.
class FakeCtl {
 public:
  explicit FakeCtl(const std::string& script) { runner_.AddProgram("nimvex-ctl", script); }
  std::vector<std::string> command_lines() const { return runner_.command_lines(); }

 private:
  testing::StandInRunner runner_;
  ScopedSystem scope_{System{&runner_, nullptr, nullptr, nullptr}};
};

const char kShowConfiguration[] =
    "if [ \"$1\" = show_configuration ]; then\n"
    "  echo 'CloudBus.httpPort=8989'\n"
    "  echo 'DB.url=jdbc:mysql://198.51.100.10:3306/nimvex?a=b'\n"
    "  echo 'DB.password=s3cr3t'\n"
    "  echo 'management.server.ip=198.51.100.7'\n"
    "  echo 'management.server.ip.backup=198.51.100.8'\n"
    "fi\n";

TEST(GetPropertyValueTest, ValueBetweenFirstAndSecondEquals) {
  FakeCtl ctl(kShowConfiguration);
  ScopedJournalCapture journal;
  Result<std::string> port = GetPropertyValue("CloudBus.httpPort");
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, "8989");
  EXPECT_EQ(ctl.command_lines()[0],
            "sudo bash -c set -o pipefail; nimvex-ctl show_configuration | awk -F= "
            "'/CloudBus.httpPort/{print $2}'");
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries()[0].priority, kJournalInfo);
  EXPECT_EQ(journal.entries()[0].message, "nimvex configuration [CloudBus.httpPort]: 8989\n");

  EXPECT_EQ(*GetPropertyValue("DB.url"), "jdbc:mysql://198.51.100.10:3306/nimvex?a");
  // The key is a pattern: every matching line gives a value.
  EXPECT_EQ(*GetPropertyValue("management.server.ip"), "198.51.100.7\n198.51.100.8");
  EXPECT_EQ(*GetPropertyValue("No.such.key"), "");
}

TEST(GetPropertyValueTest, SecretValuesAreNotJournalled) {
  FakeCtl ctl(kShowConfiguration);
  ScopedJournalCapture journal;
  EXPECT_EQ(*GetPropertyValue("DB.password"), "s3cr3t");
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries()[0].message, "nimvex configuration [DB.password]: ******");
}

// The control command fails after printing a line that holds the key:
// the pipeline's filter succeeds, but the run is still a failure, and
// neither the printed line nor the error text becomes the value.
TEST(GetPropertyValueTest, FailingControlCommandIsAFailureNotAValue) {
  FakeCtl ctl(
      "echo 'DB.url=jdbc:mysql://198.51.100.10:3306/stale'\n"
      "echo 'DB.url: management node not reachable' >&2\n"
      "exit 3\n");
  ScopedJournalCapture journal;
  Result<std::string> url = GetPropertyValue("DB.url");
  ASSERT_FALSE(url) << *url;
  EXPECT_EQ(url.error().message(), "exit status 3: DB.url: management node not reachable");
  EXPECT_TRUE(url.error().Is("exit-status"));
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries()[0].message,
            "nimvex configuration [DB.url] not read: exit status 3: DB.url: management node not "
            "reachable");
}

// Seen on a node without the platform: the shell's complaint was read as
// the database URL.
TEST(GetPropertyValueTest, MissingControlCommandIsAFailure) {
  testing::StandInRunner bare;  // no stand-in: the host's PATH alone
  ScopedSystem scope({&bare, nullptr, nullptr, nullptr});
  Result<std::string> url = GetPropertyValue("DB.url");
  if (url) GTEST_SKIP() << "this host has a nimvex-ctl of its own";
  EXPECT_EQ(url.error().message(), "exit status 127: bash: line 1: nimvex-ctl: command not found");
}

TEST(GetPropertyValueTest, KeysThatAreNotNamesRunNothing) {
  FakeCtl ctl(kShowConfiguration);
  for (const std::string key : {"", "a'b", "x/ {system(\"id\")} /", "a b", "$(id)"}) {
    Result<std::string> r = GetPropertyValue(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), "invalid property key: \"" + key + "\"");
  }
  EXPECT_TRUE(ctl.command_lines().empty());
}

TEST(NimvexCtlTest, UiModeAndVersion) {
  FakeCtl ctl(
      "case \"$*\" in\n"
      "  'get_configuration ui_mode') echo '  MINI '; echo 'warning: noise' >&2 ;;\n"
      "  'get_version') printf '4.8.1\\n\\n' ;;\n"
      "esac\n");
  EXPECT_EQ(getNimvexUiMode(), "mini");
  EXPECT_EQ(getNimvexVersion(), "4.8.1");
  EXPECT_EQ(ctl.command_lines(),
            (std::vector<std::string>{"sudo bash -c nimvex-ctl get_configuration ui_mode",
                                      "sudo bash -c nimvex-ctl get_version"}));
}

TEST(NimvexCtlTest, FailureGivesEmptyText) {
  FakeCtl ctl("echo partial; exit 1\n");
  EXPECT_EQ(getNimvexUiMode(), "");
  EXPECT_EQ(getNimvexVersion(), "");
}

}  // namespace
}  // namespace nvx
