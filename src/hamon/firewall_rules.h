// A small rule manager over the iptables and ip6tables programs, and the
// check-then-add steps the firewall keeper builds on. Every call passes
// "-w 5" (utils/xtables_lock.h) so that it waits for the xtables lock
// instead of failing while another program changes the firewall, but
// fails rather than wait for ever on a lock that is never released.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace nvx::hamon {

class IptablesManager {
 public:
  // `program` is "iptables" or "ip6tables".
  explicit IptablesManager(std::string program) : program_(std::move(program)) {}

  const std::string& program() const { return program_; }

  // Whether the rule is in the chain ("-C").
  Result<bool> Exists(const std::string& table, const std::string& chain,
                      const std::vector<std::string>& rule) const;
  // Adds the rule at the end of the chain ("-A").
  Status Append(const std::string& table, const std::string& chain,
                const std::vector<std::string>& rule) const;
  // Append unless the rule is already there.
  Status AppendUnique(const std::string& table, const std::string& chain,
                      const std::vector<std::string>& rule) const;
  // Inserts the rule so that it becomes rule number `position` (1 first).
  Status Insert(const std::string& table, const std::string& chain, int position,
                const std::vector<std::string>& rule) const;
  // The chain in the "-S" form: the policy line first, then one line per
  // rule.
  Result<std::vector<std::string>> List(const std::string& table, const std::string& chain) const;

 private:
  struct Outcome {
    int exit_code;
    std::string out;
    MaybeError error;
  };
  Outcome Run(std::vector<std::string> args) const;

  std::string program_;
};

// The catch-all reject rule; accept rules belong above it.
inline constexpr char kRejectAnchorRule[] = "-A INPUT -j REJECT --reject-with icmp-host-prohibited";

// The manager for the address's family: iptables for IPv4 (IPv4-mapped
// included), ip6tables for IPv6. Fails for a text that is not an address.
Result<IptablesManager> newIPTablesForIp(const std::string& address);

// Appends the rule when it is missing. Failures go to the journal.
void checkAndSet(const IptablesManager& ipt, const std::string& table, const std::string& chain,
                 const std::vector<std::string>& rule);

// Inserts the rule directly above the `anchor` line of the chain's listing
// when it is missing; without the anchor it is appended. Failures go to the
// journal.
void checkAndInsert(const IptablesManager& ipt, const std::string& table, const std::string& chain,
                    const std::string& anchor, const std::vector<std::string>& rule);

// The index of the first listing line equal to `rule`. Since the listing
// starts with the chain's policy, the index is the rule's number.
Result<int> findIptablesRulePosition(const IptablesManager& ipt, const std::string& table,
                                     const std::string& chain, const std::string& rule);

Result<std::vector<std::string>> getIptablesList(const IptablesManager& ipt,
                                                 const std::string& table,
                                                 const std::string& chain);

}  // namespace nvx::hamon
