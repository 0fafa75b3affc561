// Every fixed path the suite reads, writes or runs, defined once.
#pragma once

namespace nvx::paths {

// Install record of this node.
inline constexpr char kInstallRecord[] = "/etc/pavra2.conf";
// The tool once installed, and where the monitor daemon is installed.
inline constexpr char kInstalledTool[] = "/usr/local/bin/pavra2";
inline constexpr char kToolBinDir[] = "/usr/local/pavra2/bin";
inline constexpr char kMonitorDaemon[] = "/usr/local/pavra2/bin/nimvex-hamon";
// The generated status scripts that the readers run on either node.
inline constexpr char kHaStatusScript[] = "/usr/local/pavra2/bin/pavra2-status";
inline constexpr char kMysqlStatusScript[] = "/usr/local/pavra2/bin/pavra2-mysql";

inline constexpr char kKeepalivedConf[] = "/etc/keepalived/keepalived.conf";

// Markers shared by the tool and the daemon.
// MariaDB's data directory as the suite installs it.
inline constexpr char kDatabaseDataDir[] = "/var/lib/mysql";
inline constexpr char kSingleRunMarker[] = "/var/lib/nimvex/single_run";
inline constexpr char kStartNodeProcessListMarker[] = "/run/pavra2-start-node-mysql-process-list";
inline constexpr char kDbsyncLock[] = "/var/run/pavra2-dbsync.lock";
inline constexpr char kKeepalivedStatusLog[] = "/var/log/nimvex/keepalived_status.log";
inline constexpr char kToolLog[] = "/var/log/pavra2/pavra2.log";

// Operating-system family markers and their files.
inline constexpr char kYum[] = "/usr/bin/yum";
inline constexpr char kApt[] = "/usr/bin/apt";
inline constexpr char kYumMysqlConfig[] = "/etc/my.cnf";
inline constexpr char kAptMysqlConfig[] = "/etc/mysql/my.cnf";
inline constexpr char kYumIptablesRules[] = "/etc/sysconfig/iptables";
inline constexpr char kAptIptablesRules[] = "/etc/iptables/rules.v4";

// Where scripts run from a temporary file and files written through a
// temporary copy are staged.
inline constexpr char kTempDir[] = "/tmp";

}  // namespace nvx::paths
