/*
 * Runs iptables or ip6tables as a child process for each operation, and builds on that the steps
 * that put a missing rule back. The manager's methods and the lookups hand failures to their
 * caller as results. checkAndSet and checkAndInsert are where those failures end: they write a
 * journal entry and return nothing, so a caller goes on to its next rule. Both ask for the rule
 * first, which makes repeated passes leave a complete chain unchanged.
 */
#include "hamon/firewall_rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/journal.h"
#include "base/system.h"
#include "utils/ip_address.h"
#include "utils/xtables_lock.h"

namespace nvx::hamon {
namespace {

// Strips the end only, so that the program's error text closes the message without a line break;
// newlines inside it stay.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// The exit code and output are filled in on failure too, because Exists tells a missing rule from
// a real error by the exit code.
IptablesManager::Outcome IptablesManager::Run(std::vector<std::string> args) const {
  ExecRequest request;
  request.argv.push_back(program_);
  request.argv.push_back("-w");
  request.argv.push_back(std::to_string(kXtablesLockWaitSeconds));
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  ExecResult result = sys().runner->Run(request);
  Outcome outcome{result.exit_code, result.out, std::nullopt};
  if (result.error) {
    outcome.error = Error::Wrapf(*result.error, "running [{}]: {}: {}",
                                 fmt::join(request.argv, " "), result.error->message(),
                                 Trimmed(result.err));
  }
  return outcome;
}

Result<bool> IptablesManager::Exists(const std::string& table, const std::string& chain,
                                     const std::vector<std::string>& rule) const {
  std::vector<std::string> args{"-t", table, "-C", chain};
  args.insert(args.end(), rule.begin(), rule.end());
  Outcome o = Run(std::move(args));
  if (!o.error) return true;
  // Exit status 1 is "no such rule"; anything else is a real failure.
  if (o.exit_code == 1) return false;
  // Passed on as an error and not as false, since a caller that took it for "missing" could add a
  // rule that is already there.
  return Fail(*o.error);
}

Status IptablesManager::Append(const std::string& table, const std::string& chain,
                               const std::vector<std::string>& rule) const {
  std::vector<std::string> args{"-t", table, "-A", chain};
  args.insert(args.end(), rule.begin(), rule.end());
  Outcome o = Run(std::move(args));
  if (o.error) return Fail(*o.error);
  return Ok();
}

// A failed check stops here without appending, for the same reason.
Status IptablesManager::AppendUnique(const std::string& table, const std::string& chain,
                                     const std::vector<std::string>& rule) const {
  Result<bool> exists = Exists(table, chain, rule);
  if (!exists) return Fail(exists.error());
  if (*exists) return Ok();
  return Append(table, chain, rule);
}

// `position` is iptables' rule number, counted from 1; the rule that held it and those after it
// move down by one.
Status IptablesManager::Insert(const std::string& table, const std::string& chain, int position,
                               const std::vector<std::string>& rule) const {
  std::vector<std::string> args{"-t", table, "-I", chain, std::to_string(position)};
  args.insert(args.end(), rule.begin(), rule.end());
  Outcome o = Run(std::move(args));
  if (o.error) return Fail(*o.error);
  return Ok();
}

// For a built-in chain the first line is its policy ("-P INPUT ACCEPT"), followed by the rules in
// order. The index of a rule in this list is therefore its rule number, which
// findIptablesRulePosition relies on.
Result<std::vector<std::string>> IptablesManager::List(const std::string& table,
                                                       const std::string& chain) const {
  Outcome o = Run({"-t", table, "-S", chain});
  if (o.error) return Fail(*o.error);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < o.out.size()) {
    size_t end = o.out.find('\n', start);
    if (end == std::string::npos) end = o.out.size();
    std::string line = o.out.substr(start, end - start);
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

Result<IptablesManager> newIPTablesForIp(const std::string& address) {
  std::optional<IPAddress> ip = IPAddress::Parse(NormalizeIPLiteral(address));
  if (!ip) return Failf("invalid IP address: {}", address);
  return IptablesManager(ip->is_v4() ? "iptables" : "ip6tables");
}

// AppendUnique checks once more before it adds, so a missing rule takes three runs: -C, -C and -A.
void checkAndSet(const IptablesManager& ipt, const std::string& table, const std::string& chain,
                 const std::vector<std::string>& rule) {
  Result<bool> exists = ipt.Exists(table, chain, rule);
  if (!exists) {
    JournalAlert(fmt::format("check iptables: {}", exists.error().message()));
    return;
  }
  if (*exists) return;
  Status added = ipt.AppendUnique(table, chain, rule);
  if (!added) JournalAlert(fmt::format("add iptables rulespec: {}", added.error().message()));
}

// A rule that exists anywhere in the chain is left where it is, even below the anchor; the anchor
// matters just for a rule that has to be added.
void checkAndInsert(const IptablesManager& ipt, const std::string& table, const std::string& chain,
                    const std::string& anchor, const std::vector<std::string>& rule) {
  Result<bool> exists = ipt.Exists(table, chain, rule);
  if (!exists) {
    JournalAlert(fmt::format("check iptables: {}", exists.error().message()));
    return;
  }
  if (*exists) return;
  Result<int> position = findIptablesRulePosition(ipt, table, chain, anchor);
  // Rule number 0 would be the policy line: never a place to insert.
  if (position && *position < 1) position = Fail(Error("anchor is the policy line"));
  // A lookup that failed, be it for a missing anchor or a failed listing, falls back to the end of
  // the chain. For the lines policy, udp, reject the anchor has index 2, and inserting at 2 puts
  // the rule directly above the reject.
  Status added = position ? ipt.Insert(table, chain, *position, rule) : ipt.Append(table, chain, rule);
  if (!added) JournalAlert(fmt::format("insert rule error: {}", added.error().message()));
}

Result<int> findIptablesRulePosition(const IptablesManager& ipt, const std::string& table,
                                     const std::string& chain, const std::string& rule) {
  Result<std::vector<std::string>> lines = getIptablesList(ipt, table, chain);
  if (!lines) return Fail(lines.error());
  for (size_t i = 0; i < lines->size(); ++i) {
    // The whole line must match as iptables prints it, and the first match wins. The index needs
    // no adjustment, because the policy line takes up 0.
    if ((*lines)[i] == rule) return static_cast<int>(i);
  }
  return Failf("not found iptables rule: {}", rule);
}

Result<std::vector<std::string>> getIptablesList(const IptablesManager& ipt,
                                                 const std::string& table,
                                                 const std::string& chain) {
  Result<std::vector<std::string>> lines = ipt.List(table, chain);
  if (!lines) return Fail(Error::Wrapf(lines.error(), "get iptables list error: {}", lines.error().message()));
  return lines;
}

}  // namespace nvx::hamon
