/*
 * Tells the OS family by which package manager's file exists, testing yum first so that it wins
 * when both are there.
 */
#include "rt/sys_info.h"

#include "base/paths.h"
#include "base/system.h"

namespace nvx {

Result<SysInfo> GetSysInfo() {
  if (sys().fs->Exists(paths::kYum)) {
    return SysInfo{paths::kYumMysqlConfig, paths::kYumIptablesRules, "yum"};
  }
  if (sys().fs->Exists(paths::kApt)) {
    return SysInfo{paths::kAptMysqlConfig, paths::kAptIptablesRules, "apt"};
  }
  return Failf("Unsupported OS.");
}

}  // namespace nvx
