/*
 * Declares the options of change-ip on a flag set, parses the words and copies the values into one
 * structure for the caller. Apart from the timeout's lower bound it judges no value: an option
 * left out arrives as its default, mostly an empty string, and whether the combination makes sense
 * is left to later steps.
 */
#include "pavra2/change_ip_flags.h"

#include "pavra2/command_flags.h"

namespace nvx::pavra2 {

Result<ChangeIpOptions> ParseChangeIpFlags(const GlobalOpt& opt,
                                           const std::vector<std::string>& words) {
  cli::FlagSet flags = NewCommandFlags(opt, "change-ip");
  std::string* slave =
      flags.String("slave", "", "SSH connection info of slave node (e.g. user[:pass]@host[:port])");
  std::string* myip = flags.String("myip", "", "my IP address used for reset config");
  std::string* vip = flags.String("vip", "", "the virtual IP address for HA setup");
  std::string* gateway = flags.String("gateway", "", "the gateway IP address for HA setup");
  std::string* nic =
      flags.String("nic", "br_eth0", "the physical interface for VIP, e.g. 'br_eth0', 'eth0'");
  std::string* db_root_pw = flags.String("db-root-pw", "", "MySQL/Mariadb root password");
  int* timeout = flags.Int("timeout", 600, "Timeout in seconds for DB initial replication");
  std::string* config =
      flags.String("config", "", "JSON config file for IPv4/IPv6/dual-stack HA target state");
  bool* allow = flags.Bool("allow-management-ip-family-change", false,
                           "Allow high-risk management IP IPv4/IPv6 family switch");
  bool* risk = flags.Bool("yes-i-understand-management-network-risk", false,
                          "Confirm resources using the old IP version may disconnect after "
                          "change-ip");
  // The pointers above hold the defaults until this call, so they are read only after it has
  // succeeded.
  if (Status parsed = flags.Parse(words); !parsed) return Fail(parsed.error());
  if (*timeout < 1) return Failf("unexpected timeout: {}", *timeout);

  ChangeIpOptions o;
  o.values.slave = *slave;
  o.values.myip = *myip;
  o.values.vip = *vip;
  o.values.gateway = *gateway;
  o.values.nic = *nic;
  // Tells an explicit "-nic br_eth0" from the default of the same text, which the value alone
  // cannot.
  o.values.nic_given = flags.IsSet("nic");
  o.values.db_root_pw = *db_root_pw;
  o.config = *config;
  o.timeout = *timeout;
  // Both answers are passed on as given, without a check that one comes with the other.
  o.consent = FamilyChangeConsent{.allow = *allow, .risk_accepted = *risk};
  return o;
}

}  // namespace nvx::pavra2
