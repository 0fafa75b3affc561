// The small operations through which the tool and the monitor daemon touch
// the management node and its host: demoting the VIP holder, the API's
// readiness request and the waits for the platform, a value of the web
// UI's configuration, the start-node process-list marker, and two host
// readings (root file system use, an interface's MAC address).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

// Restarts keepalived on the node that owns the VIP, so that the peer takes
// it. "HA environment not installed", "unexpected output of 'pavra2
// status'", "VIP not here, run this command in peer node".
Status Demote();

// The longest wait for the management node's answer: longer time-outs
// are cut to this, and "no limit" means this.
inline constexpr int kMnResponseLongestSeconds = 86400;

// Asks the local management node whether it is ready to take requests
// (POST /nimvex/api on its CloudBus.httpPort, 8080 by default). Below 1
// second means no limit. "unexpected response: N" for a status other than
// 200; transport errors as they come.
Status CheckMnResponseWithTimeoutInSeconds(int seconds);

// The waits of install-ha, change-ip and start-node for the management
// node and the UI.
Status waitMN();
Status waitUI();
Status waitNimvexUp();

// A value of the web UI's configuration ("show_ui_config"), trimmed. When
// the control command fails the value is empty and the error carries its
// exit status and standard error: nothing it printed is taken for a value.
struct UiPropertyValue {
  std::string value;
  MaybeError error;
};
UiPropertyValue GetUIPropertyValue(const std::string& key);

// The marker by which start-node asks the daemon to start the management
// node with "--mysql_process_list".
Status RequestStartNodeMysqlProcessList();
Status ClearStartNodeMysqlProcessList();
// True while the marker names a live start-node run of the tool; a stale
// marker is removed.
bool ShouldCheckStartNodeMysqlProcessList();
// Whether process `pid` is "pavra2 ... start-node ... --mysql_process_list".
bool isPavra2StartNodeMysqlProcessListProcess(int pid);

// The root file system's use as df prints it ("42%").
Result<std::string> GetLocalDiskUsePercentage();
// The same for the file system of the database's data directory (the root
// file system, or one of its own).
Result<std::string> GetDatabaseDiskUsePercentage();
// The fifth field of the second line of a "df -h" report; empty when there
// is none.
std::string parseUsePercentage(std::string_view report);

// The interface's MAC address from /sys/class/net, trimmed.
Result<std::string> GetDeviceMacAddress(const std::string& interface_name);

}  // namespace nvx
