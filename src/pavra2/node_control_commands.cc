// demote, stop-node and start-node: move the VIP away from this node, stop
// its platform (and with it, optionally, its part in VRRP), and bring it
// back, without taking the pair apart.
#include <fmt/format.h>

#include <algorithm>

#include "base/paths.h"
#include "base/shell.h"
#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"
#include "rt/install_args.h"
#include "rt/node_info.h"
#include "scripts/keepalived_conf.h"
#include "utils/command.h"
#include "utils/mn_interaction.h"
#include "utils/nimvex_ctl.h"

namespace nvx::pavra2 {
namespace {

// Compared as a whole word in doStartNode, outside the flag set.
constexpr char kMysqlProcessListWord[] = "--mysql_process_list";

// Flushed so that the line is visible before the slow command it announces.
void Say(GlobalOpt& opt, std::string_view line) { *opt.out << line << "\n" << std::flush; }

// The notifier appends a STOP line for the VIP to keepalived's state log.
Status NotifyStop(const std::string& vip) {
  return RunCmd(fmt::format("{}/{}", paths::kToolBinDir, kNotifierScriptName),
                {"STOP", ShellQuote(vip)});
}

// Clears the process-list marker on every way out of start-node.
class MarkerGuard {
 public:
  // Unarmed, it leaves the marker alone, so start-node can declare it in both cases.
  explicit MarkerGuard(bool armed) : armed_(armed) {}
  ~MarkerGuard() {
    if (armed_) (void)ClearStartNodeMysqlProcessList();
  }
  MarkerGuard(const MarkerGuard&) = delete;
  MarkerGuard& operator=(const MarkerGuard&) = delete;

 private:
  bool armed_;
};

}  // namespace

Status doDemote(GlobalOpt&, const std::vector<std::string>&) { return Demote(); }

Status doStopNode(GlobalOpt& opt, const std::vector<std::string>& args) {
  cli::FlagSet flags = NewCommandFlags(opt, "stop-node");
  bool* keep_ui = flags.Bool("keepui", false, "Keep the UI service (and keepalived)");
  bool* stop_vip = flags.Bool("stopvip", false, "Stop keepalived");
  if (Status parsed = flags.Parse(args); !parsed) return parsed;
  // Refused before a service is touched, because one flag keeps keepalived running and the other
  // stops it.
  if (*keep_ui && *stop_vip) return Failf("cannot use '-keepui' and '-stopvip' at the same time");

  Result<NodeInfo> facts = GetNodeInfo();
  // Missing node facts don't prevent the stop; the VIP is then passed on as an empty string.
  std::string vip = facts ? facts->VirtualIp : "";

  Say(opt, "stopping nimvex-ha service ...");
  (void)RunCmd("systemctl", {"stop", "nimvex-ha"});
  Say(opt, "stopping nimvex management node ...");
  // This way the STOP notice goes out first and keepalived is neither stopped nor restarted.
  if (*keep_ui) {
    (void)NotifyStop(vip);
    return RunCmd(kNimvexCtl, {"stop_node"});
  }
  // The result is kept and returned at the end, so keepalived is handled and the notice sent even
  // when the platform's stop fails.
  Status stopped = RunCmd(kNimvexCtl, {"stop"});
  if (*stop_vip) {
    Say(opt, "stopping keepalived ...");
    (void)RunCmd("systemctl", {"stop", "keepalived"});
  } else {
    (void)RunCmd("systemctl", {"restart", "keepalived"});
  }
  (void)NotifyStop(vip);
  return stopped;
}

Status doStartNode(GlobalOpt& opt, const std::vector<std::string>& args) {
  bool process_list = std::find(args.begin(), args.end(), kMysqlProcessListWord) != args.end();
  if (process_list) {
    // If the request fails, the command returns before the guard exists, and nothing is cleared.
    if (Status marked = RequestStartNodeMysqlProcessList(); !marked) return marked;
  }
  // The return value is computed before the guard is destroyed, so the marker stays in place until
  // waitMN has finished.
  MarkerGuard marker(process_list);

  Say(opt, "starting keepalived ...");
  if (Status started = RunCmd("systemctl", {"start", "keepalived"}); !started) return started;
  Result<NodeInfo> facts = GetNodeInfo();
  if (!facts) return Fail(facts.error());
  Result<std::string> url = GetPropertyValue("DB.url");
  if (!url) return Fail(url.error());
  // An IPv6 address stands in brackets inside a URL, so it is searched for in that form.
  std::string host = isIPv6Address(facts->VirtualIp) ? "[" + facts->VirtualIp + "]" : facts->VirtualIp;
  // The slashes and the colon pin down the whole host: a longer address that merely begins with
  // the VIP doesn't match. A mismatch returns with keepalived started and nimvex-ha not yet
  // started.
  if (url->find("//" + host + ":") == std::string::npos) {
    return Failf("DB.url: {} should use virtual IP: {}", *url, facts->VirtualIp);
  }
  Say(opt, "starting nimvex-ha service ...");
  if (Status started = RunCmd("systemctl", {"start", "nimvex-ha"}); !started) return started;
  Say(opt, "starting nimvex management node ...");
  return waitMN();
}

}  // namespace nvx::pavra2
