// The firewall and kernel-parameter commands of one install, per address
// family: which program and rule file an address's family uses, and the
// shell line that inserts one rule and saves the family's rule set.
#pragma once

#include <string>
#include <vector>

#include "rt/install_args.h"

namespace nvx {

// With an IPv6 family: "sysctl -w KEY=0" for net.ipv6.conf.all.disable_ipv6,
// net.ipv6.conf.default.disable_ipv6 and net.ipv6.bindv6only, as argument
// lists. Empty without one.
std::vector<std::vector<std::string>> ipv6InstallSystemParameterCommands(const InstallArgs& args);

// "ip6tables"/"ip6tables-save" for an IPv6 VIP, "iptables"/"iptables-save"
// otherwise.
std::string iptablesCommandForVip(const std::string& vip);
std::string iptablesSaveCommandForVip(const std::string& vip);

// The saved rule file of the VIP's family: iptablesRuleFile for IPv4; for
// IPv6 its first "rules.v4" becomes "rules.v6", else a final "iptables"
// becomes "ip6tables", else the same file.
std::string iptablesRuleFilePathForVip(const InstallArgs& args, const std::string& vip);

// "CMD -w 5 RULE && ( SAVE | awk ... > FILE )": inserts the rule (waiting
// at most kXtablesLockWaitSeconds for the xtables lock), then saves
// the family's whole rule set keeping only the first copy of each rule
// line, so repeated installs do not pile up duplicates in the file.
// `rule` is pasted as it is: the words in it that come from operator
// values (interface, CIDR, addresses) must already be quoted with
// ShellQuote, as getVrrpIptablesRuleForFamily does. The file path is quoted
// here.
std::string iptablesUpdateCommandForVip(const InstallArgs& args, const std::string& rule,
                                        const std::string& vip);

}  // namespace nvx
