// Where the deployed items live on both nodes.
#pragma once

#include <sys/types.h>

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

// The database scripts hold the HA admin password: root owns them, the
// execution user's group (named as the user, as for the binaries) may read
// and run them, nobody else may. The monitor runs them as root, the tool
// through sudo here and on the peer.
inline constexpr mode_t kPasswordScriptModeBits = 0750;
inline std::string PasswordScriptOwner(const std::string& exec_user) {
  return "root:" + exec_user;
}

// A user name that goes onto a command line as it is: no shell or quoting
// characters. Error: "invalid execution user \"NAME\"".
Status CheckExecUser(const std::string& user);

}  // namespace nvx
