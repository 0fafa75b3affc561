#include "utils/nimvex_ctl.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using testing::FakeRunner;

// Commands run for real, but without sudo and with a stand-in control
// command first on PATH.
class FakeCtl {
 public:
  explicit FakeCtl(const std::string& script) : scope_(System{&runner_, nullptr, nullptr, nullptr}) {
    std::string path = dir_.Write("nimvex-ctl", "#!/bin/bash\n" + script);
    ::chmod(path.c_str(), 0755);
    std::string search = dir_.path() + ":" + std::getenv("PATH");
    runner_.OnCall([](const ExecRequest&) { return true; },
                   [search](const ExecRequest& r) {
                     ExecRequest real = r;
                     if (!real.argv.empty() && real.argv[0] == "sudo") real.argv.erase(real.argv.begin());
                     real.env["PATH"] = search;
                     return ProcessRunner().Run(real);
                   });
  }
  std::vector<std::string> command_lines() const { return runner_.command_lines(); }

 private:
  testing::TempDir dir_;
  FakeRunner runner_;
  ScopedSystem scope_;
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
            "sudo bash -c nimvex-ctl show_configuration | awk -F= '/CloudBus.httpPort/{print $2}'");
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
