// Which operating-system family the node belongs to, and the files that
// depend on it.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

struct SysInfo {
  std::string MysqlConfigFile;   // "/etc/my.cnf" or "/etc/mysql/my.cnf"
  std::string IptablesRuleFile;  // "/etc/sysconfig/iptables" or "/etc/iptables/rules.v4"
  std::string PkgManager;        // "yum" or "apt"
};

// The yum family when /usr/bin/yum exists (even when apt exists too), else
// the apt family when /usr/bin/apt exists, else "Unsupported OS.".
Result<SysInfo> GetSysInfo();

}  // namespace nvx
