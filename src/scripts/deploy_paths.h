// Where the deployed items live on both nodes.
#pragma once

#include <string>

#include "base/paths.h"
#include "scripts/ha_status_script.h"
#include "scripts/mysql_status_script.h"

namespace nvx {

inline std::string ToolBinPath(const char* name) {
  return std::string(paths::kToolBinDir) + "/" + name;
}
inline std::string HaStatusScriptPath() { return ToolBinPath(kHaStatusScriptName); }
inline std::string MysqlStatusScriptPath() { return ToolBinPath(kMysqlStatusScriptName); }
inline std::string MysqlBinLogRefreshScriptPath() {
  return ToolBinPath(kMysqlBinLogRefreshScriptName);
}

// A user name that goes onto a command line as it is: no shell or quoting
// characters. Error: "invalid execution user \"NAME\"".
Status CheckExecUser(const std::string& user);

}  // namespace nvx
