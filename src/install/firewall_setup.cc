/*
 * Opens the firewall on both nodes, one address family after the other. For a family, the rule
 * specifications of both sides are built first and turned into shell lines; the local lines then
 * run through sudo bash, and the peer's go through a callback that hides which SSH client carries
 * them. The first failure ends the work, and rules already inserted stay in place. Restarting the
 * iptables service is a separate step that first asks systemctl whether the unit exists.
 */
#include "install/firewall_setup.h"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "base/shell.h"
#include "install/firewall_commands.h"
#include "peer/ssh_session.h"
#include "utils/command.h"

namespace nvx {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Returns a view into `s`, so the text behind it must outlive the result. Text of blanks alone
// gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// The address the replication traffic of the other node comes from.
std::string ReplicationSource(const InstallArgs& args, bool master_side) {
  const std::string& given = master_side ? args.dbPeerIp : args.dbThisIp;
  if (!given.empty()) return given;
  // Once a primary family is found its address is returned even if it is empty; `slaveIp` and
  // `masterIp` count only when there is no such family.
  if (std::optional<HaAddressFamily> primary = selectPrimaryFamily(args)) {
    return master_side ? primary->PeerIp : primary->MasterIp;
  }
  return master_side ? args.slaveIp : args.masterIp;
}

// Quotes the source here, because iptablesUpdateCommandForVip pastes the rule into a shell line
// unchanged.
std::string TcpFrom(const std::string& source) {
  return fmt::format("-I INPUT -s {} -p tcp -j ACCEPT", ShellQuote(source));
}

// The shell lines that apply the family's rules on one side.
Result<std::vector<std::string>> UpdateCommands(const InstallArgs& args, bool master_side,
                                                const HaAddressFamily& family) {
  Result<std::vector<std::string>> rules = getVrrpIptablesRuleForFamily(args, master_side, family);
  if (!rules) return Fail(rules.error());
  std::vector<std::string> commands;
  for (const std::string& rule : *rules) {
    commands.push_back(iptablesUpdateCommandForVip(args, rule, family.VirtualIP));
  }
  return commands;
}

// Runs one master-side line as root. The error quotes what the command wrote to stderr, without
// its final newline, and falls back to the exit error when stderr is blank.
Status RunHere(const std::string& command) {
  Bash run;
  run.Script = command;
  // Without pipefail the pipeline's status would be awk's, and a failing iptables-save would pass
  // as success.
  run.PipeFail = true;
  run.Sudo = true;
  Bash::Outcome outcome = run.RunWithReturn();
  if (!outcome.error) return Ok();
  std::string_view why = Trim(outcome.stderr_text);
  return Fail(Error::Wrapf(*outcome.error, "cannot update iptables rule for master: {}",
                           why.empty() ? outcome.error->message() : std::string(why)));
}

// `run_on_peer` gets one complete shell line at a time and must run it with root rights on the
// other node.
Status UpdateBothNodes(const InstallArgs& args,
                       const std::function<Status(const std::string&)>& run_on_peer) {
  for (const std::optional<HaAddressFamily>* family : {&args.IPv4, &args.IPv6}) {
    if (!family->has_value()) continue;
    // Both sides are built before either is run, so a missing interface or network leaves this
    // family untouched on both nodes. A family handled earlier in the loop keeps its rules.
    Result<std::vector<std::string>> here = UpdateCommands(args, true, **family);
    if (!here) return Fail(here.error());
    Result<std::vector<std::string>> there = UpdateCommands(args, false, **family);
    if (!there) return Fail(there.error());
    for (const std::string& command : *here) {
      if (Status st = RunHere(command); !st) return st;
    }
    for (const std::string& command : *there) {
      if (Status st = run_on_peer(command); !st) {
        return Fail(
            Error::Wrapf(st.error(), "cannot update iptables rule for slave: {}", st.error()));
      }
    }
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> getVrrpIptablesRuleForFamily(const InstallArgs& args,
                                                              bool master_side,
                                                              const HaAddressFamily& family) {
  if (family.Nic.empty()) {
    return Failf("management network interface is empty for vip {}", family.VirtualIP);
  }
  if (family.Cidr.empty()) {
    return Failf("management network cidr is empty for vip {} on {}", family.VirtualIP, family.Nic);
  }
  std::string nic = ShellQuote(family.Nic);
  std::string cidr = ShellQuote(family.Cidr);
  std::vector<std::string> rules = {
      fmt::format("-I INPUT -i {} -d {} -p vrrp -j ACCEPT", nic, cidr),
      fmt::format("-I OUTPUT -o {} -d {} -p vrrp -j ACCEPT", nic, cidr),
  };
  // iptables refuses an IPv6 source and ip6tables an IPv4 one: the
  // replication address belongs in the rules of its own family.
  std::string replication = ReplicationSource(args, master_side);
  if (!replication.empty() && isIPv6Address(replication) == isIPv6Address(family.VirtualIP)) {
    rules.push_back(TcpFrom(replication));
  }
  rules.push_back(TcpFrom(family.VirtualIP));
  rules.push_back(TcpFrom(master_side ? family.PeerIp : family.MasterIp));
  return rules;
}

Status updateIptables(const InstallArgs& args, SshClient& client) {
  return UpdateBothNodes(
      args, [&client](const std::string& command) { return RunSshScript(client, command); });
}

Status updateIptablesWithWrapper(const InstallArgs& args, SshClientWrapper& peer) {
  return UpdateBothNodes(args, [&peer](const std::string& command) {
    // The whole line is a single argument of bash -c, so its pipe and its redirection to the rule
    // file run inside the root shell.
    return peer.RunSudoCommandEx("bash", {"-c", command});
  });
}

Status restartLocalIptablesServiceIfPresent() {
  Bash list;
  list.Script = "systemctl list-unit-files iptables.service --no-legend";
  list.Sudo = true;
  Bash::Outcome listed = list.RunWithReturn();
  // systemctl exits 1 without a word when no unit matches the pattern.
  bool nothing_matched = listed.return_code == 1 && Trim(listed.stderr_text).empty();
  // Exit status 1 with text on stderr is a real failure. A silent 1 goes on to the listing check
  // below, which finds no unit and returns Ok.
  if (listed.error && !nothing_matched) {
    std::string_view why = Trim(listed.stderr_text);
    if (why.empty()) return Fail(*listed.error);
    return Fail(Error::Wrapf(*listed.error, "{}: {}", *listed.error, why));
  }
  if (!systemdUnitExistsInList(listed.stdout_text, "iptables.service")) return Ok();
  return RunCmd("systemctl", {"restart", "iptables"});
}

bool systemdUnitExistsInList(std::string_view listing, std::string_view unit) {
  // The blank after the name keeps "iptables.services" from matching "iptables.service".
  std::string prefix = std::string(unit) + " ";
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    // Without a newline `end` is npos and substr takes the rest, so an unterminated last line is
    // still examined before the loop breaks.
    std::string_view line = Trim(listing.substr(0, end));
    if (line.starts_with(prefix)) return true;
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace nvx
