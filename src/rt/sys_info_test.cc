/*
 * Walks one temporary root through three states: no package manager, apt alone, then apt and yum
 * together. The files are empty because only their existence counts.
 */
#include "rt/sys_info.h"

#include <gtest/gtest.h>

#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

TEST(SysInfoTest, PicksTheFamilyByPackageManager) {
  testing::TempDir dir;
  testing::RootedFileSystem fs(dir.path());
  // Only the file system is supplied; the lookup needs no command runner.
  ScopedSystem system({nullptr, &fs, nullptr, nullptr});

  Result<SysInfo> info = GetSysInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "Unsupported OS.");

  fs.Put("/usr/bin/apt", "");
  info = GetSysInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PkgManager, "apt");
  EXPECT_EQ(info->MysqlConfigFile, "/etc/mysql/my.cnf");
  EXPECT_EQ(info->IptablesRuleFile, "/etc/iptables/rules.v4");

  // apt is left in place on purpose: the changed answer then proves precedence and not mere
  // detection.
  fs.Put("/usr/bin/yum", "");  // both: yum wins
  info = GetSysInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->PkgManager, "yum");
  EXPECT_EQ(info->MysqlConfigFile, "/etc/my.cnf");
  EXPECT_EQ(info->IptablesRuleFile, "/etc/sysconfig/iptables");
}

}  // namespace
}  // namespace nvx
