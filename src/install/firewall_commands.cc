/*
 * Builds command text for the firewall step and runs nothing itself. Whether the VIP is an IPv6
 * address decides the program, its save program and the rule file, so the three stay in one
 * family. The update line joins them into one shell command.
 */
#include "install/firewall_commands.h"

#include <fmt/format.h>

#include "base/shell.h"
#include "utils/xtables_lock.h"

namespace nvx {

std::vector<std::vector<std::string>> ipv6InstallSystemParameterCommands(const InstallArgs& args) {
  if (!args.IPv6) return {};
  std::vector<std::vector<std::string>> commands;
  for (const char* key : {"net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6",
                          "net.ipv6.bindv6only"}) {
    commands.push_back({"sysctl", "-w", std::string(key) + "=0"});
  }
  return commands;
}

std::string iptablesCommandForVip(const std::string& vip) {
  return isIPv6Address(vip) ? "ip6tables" : "iptables";
}

std::string iptablesSaveCommandForVip(const std::string& vip) {
  return iptablesCommandForVip(vip) + "-save";
}

std::string iptablesRuleFilePathForVip(const InstallArgs& args, const std::string& vip) {
  std::string path = args.iptablesRuleFile;
  if (!isIPv6Address(vip)) return path;
  const std::string v4 = "rules.v4";
  if (size_t at = path.find(v4); at != std::string::npos) {
    return path.replace(at, v4.size(), "rules.v6");
  }
  const std::string ending = "iptables";
  if (path.size() >= ending.size() && path.ends_with(ending)) {
    return path.substr(0, path.size() - ending.size()) + "ip6tables";
  }
  return path;
}

std::string iptablesUpdateCommandForVip(const InstallArgs& args, const std::string& rule,
                                        const std::string& vip) {
  // The save runs only if the insert succeeded. In awk, a line that does not start with "-" passes
  // every time, which keeps the COMMIT of each table; a rule line passes only while its `seen`
  // count is still 0.
  return fmt::format("{} -w {} {} && ( {} | awk 'match($0, /^[^-]/) || !seen[$0]++' > {} )",
                     iptablesCommandForVip(vip), kXtablesLockWaitSeconds, rule,
                     iptablesSaveCommandForVip(vip),
                     ShellQuote(iptablesRuleFilePathForVip(args, vip)));
}

}  // namespace nvx
