// The database helper scripts: "pavra2-mysql" prints a short node report
// and the master and slave status (the tool parses the replication
// coordinates out of it), and "pavra2-mysql-flush-binlog" rotates the
// binary log.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

inline constexpr char kMysqlStatusScriptName[] = "pavra2-mysql";
inline constexpr char kMysqlBinLogRefreshScriptName[] = "pavra2-mysql-flush-binlog";

// The interface on which "pavra2-mysql" looks for the VIP when none is
// given (an installation that recorded no interface).
inline constexpr char kMysqlStatusDefaultVipInterface[] = "br_nxn0";

struct MysqlStatusScript {
  std::string PeerIpAddress;
  std::string RealServerIp;
  std::string VipAddress;
  // Where the VIP is looked for: the installed interface.
  std::string VipInterface;
  std::string AdmUsername;
  std::string AdmPasswordShellLiteral;

  Result<std::string> BuildScript() const;
};

MysqlStatusScript NewMysqlStatusScript(const std::string& peer_ip, const std::string& own_ip,
                                       const std::string& vip, const std::string& interface,
                                       const std::string& user, const std::string& password);

struct MysqlBinLogRefreshScript {
  std::string AdmUsername;
  std::string AdmPasswordShellLiteral;

  Result<std::string> BuildScripts() const;
};

MysqlBinLogRefreshScript NewMysqlBinLogRefreshScript(const std::string& user,
                                                     const std::string& password);

}  // namespace nvx
