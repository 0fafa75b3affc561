/*
 * Turns the argument words into either a filled Options or an exit status, writing whatever the
 * user should read to the given stream. The flags take their defaults from a fresh Options; after
 * parsing, the IPv4 spellings are folded into the plain ones. Then version, help, the required
 * addresses, the IPv6 set, the gateway and the timing are looked at in that order, and the first
 * that ends the run decides the status: 0 for version and help, 1 for a usage error. The flag
 * values reach the Options only after the address checks, and the timing checks read them there.
 */
#include "hamon/options.h"

#include <fmt/format.h>

#include <ostream>

#include "base/version.h"
#include "cli/flag_set.h"

namespace nvx::hamon {
namespace {

// Printed after the flag list, and only when -help comes together with -v.
constexpr char kLongHelp[] =
    "\n"
    "Nimvex HA Monitor Help\n"
    "----------------------\n"
    "This program monitors and manages high availability for Nimvex.\n"
    "\n"
    "Node Failover Timing:\n"
    "- Base check interval: 1 minute\n"
    "- Max check interval: 5 minutes\n"
    "- Failover time is calculated using exponential backoff:\n"
    "  nextInterval = min(baseInterval * (2^failureCount), maxInterval)\n"
    "\n"
    "This allows quick detection of failures initially,\n"
    "while avoiding excessive checks if issues persist.\n";

// The timing options' consistency, checked in this order; the reason of
// the first failure, or nothing.
std::optional<std::string> TimingProblem(const Options& o) {
  // Equal values pass: a base of 30 with a maximum of 30 is accepted, while 30 with 20 is refused.
  if (o.maxInterval < o.baseInterval) return "baseInterval cannot be greater than maxInterval";
  // Comes before the checks for positive values, so an interval of 5 with a timeout of 0 is
  // reported as this mismatch and not as a bad timeout.
  if (o.checkTimeout < o.checkInterval) return "checkInterval cannot be greater than checkTimeout";
  if (o.checkRetries <= 0) return "checkRetries must be greater than 0";
  // Reached only when checkInterval is no greater than checkTimeout, so a failure here means that
  // neither is positive; 0 and 0 is told as a timeout problem.
  if (o.checkTimeout <= 0) return "checkTimeout must be greater than 0";
  if (o.checkInterval <= 0) return "checkInterval must be greater than 0";
  if (o.flushBinLogInterval <= 0) return "flushBinLogInterval must be greater than 0";
  return std::nullopt;
}

}  // namespace

ParsedOptions ParseOptions(const std::string& program, const std::vector<std::string>& words,
                           std::ostream& out) {
  // Also the source of the numeric defaults below, so a default changed in the struct changes the
  // flag with it.
  Options o;
  // A failed parse has to come back to this function, which turns it into an exit status for the
  // caller.
  cli::FlagSet flags(program, cli::ErrorHandling::kContinue, &out);
  std::string* peer = flags.String("peer", "", "peer node IP address");
  std::string* cidr = flags.String("cidr", "", "CIDR that holds peer, vip, gateway etc.");
  std::string* ip = flags.String("ip", "", "Self IP address used for vrrp");
  std::string* vip = flags.String("vip", "", "virtual IP address");
  std::string* dev = flags.String("dev", "", "network device that holds virtual IP");
  std::string* gw = flags.String("gw", "", "gateway address");
  // The flags ending in 4 are other spellings of the plain ones and have no fields of their own in
  // Options; their values matter only where the plain flag is empty.
  std::string* peer4 = flags.String("peer4", "", "peer node IPv4 address");
  std::string* cidr4 = flags.String("cidr4", "", "IPv4 CIDR that holds peer, vip, gateway etc.");
  std::string* ip4 = flags.String("ip4", "", "Self IPv4 address used for vrrp");
  std::string* vip4 = flags.String("vip4", "", "IPv4 virtual IP address");
  std::string* gw4 = flags.String("gw4", "", "IPv4 gateway address");
  std::string* peer6 = flags.String("peer6", "", "peer node IPv6 address");
  std::string* cidr6 = flags.String("cidr6", "", "IPv6 CIDR that holds peer, vip, gateway etc.");
  std::string* ip6 = flags.String("ip6", "", "Self IPv6 address used for vrrp");
  std::string* vip6 = flags.String("vip6", "", "IPv6 virtual IP address");
  std::string* dev6 = flags.String("dev6", "", "network device that holds IPv6 virtual IP");
  std::string* gw6 = flags.String("gw6", "", "IPv6 gateway address");
  std::string* datalink = flags.String("datalink", "", "network device for DB replication");
  std::string* dbPeerIp = flags.String("dbPeerIp", "", "peer database ip address");
  std::string* dbVip = flags.String("dbVip", "", "database virtual IP address");
  bool* version = flags.Bool("version", false, "show version info");
  int* checkInterval = flags.Int("checkInterval", o.checkInterval,
                                 "interval in seconds for checking node availability");
  int* checkTimeout = flags.Int("checkTimeout", o.checkTimeout,
                                "timeout in seconds for checking node availability");
  int* checkRetries = flags.Int("checkRetries", o.checkRetries,
                                "number of retries for checking node availability");
  int* baseInterval = flags.Int("baseInterval", o.baseInterval,
                                "base interval in seconds for checking node availability");
  int* maxInterval = flags.Int(
      "maxInterval", o.maxInterval,
      "max interval in seconds for checking node availability, recommended as baseInterval * 2 ^ "
      "(checkRetries - 1)");
  int* flushBinLogInterval =
      flags.Int("flushBinLogInterval", o.flushBinLogInterval,
                "interval in seconds for flush mysql binlog, default is 86400 seconds (24 hours)");
  bool* verbose = flags.Bool("v", false, "increase output verbosity");
  bool* help = flags.Bool("help", false, "show help info");

  // Shared by the flag set, which gets it as its usage callback, and by the check for missing
  // addresses below. It holds references to `out` and `program`, so it must not outlive this call.
  auto usage = [&](const cli::FlagSet& f) {
    out << "usage: " << program << " [ options ]\n\n";
    f.PrintDefaults();
    return Ok();
  };
  flags.SetUsage(usage);

  Status parsed = flags.Parse(words);
  if (!parsed) {
    // "-h" prints the usage as help does; anything else malformed is a
    // usage error.
    return {std::nullopt, parsed.error().Is(cli::kHelpRequested) ? 0 : 1};
  }

  auto fill = [](std::string* primary, const std::string* v4) {
    if (primary->empty()) *primary = *v4;
  };
  fill(peer, peer4);
  fill(cidr, cidr4);
  fill(ip, ip4);
  fill(vip, vip4);
  fill(gw, gw4);

  // Comes before the address checks so that it works with no other flag. With both -version and
  // -help only the version is printed.
  if (*version) {
    out << fmt::format("version {}, commit {}\n", kVersion, kGitCommit);
    return {std::nullopt, 0};
  }
  if (*help) {
    flags.PrintDefaults();
    if (*verbose) out << kLongHelp;
    return {std::nullopt, 0};
  }
  // The gateway is not in this list because -datalink can stand in for it, which is checked
  // further down.
  if (peer->empty() || ip->empty() || vip->empty() || dev->empty() || cidr->empty()) {
    (void)usage(flags);
    return {std::nullopt, 1};
  }
  // A non-empty -vip6 is what makes DualStack() true, so the addresses that go with it become
  // required. -dev6 may stay empty, since Dev6() then falls back to -dev.
  if (!vip6->empty() && (peer6->empty() || ip6->empty() || cidr6->empty())) {
    out << "-vip6 requires -ip6, -peer6 and -cidr6\n";
    return {std::nullopt, 1};
  }
  // Looks at the gateway after the fill, so -gw4 alone satisfies it too.
  if (gw->empty() && datalink->empty()) {
    out << "At least one of '-gw' or '-datalink' should be given\n";
    return {std::nullopt, 1};
  }

  o.peer = *peer;
  o.cidr = *cidr;
  o.ip = *ip;
  o.vip = *vip;
  o.dev = *dev;
  o.gw = *gw;
  o.peer6 = *peer6;
  o.cidr6 = *cidr6;
  o.ip6 = *ip6;
  o.vip6 = *vip6;
  o.dev6 = *dev6;
  o.gw6 = *gw6;
  o.datalink = *datalink;
  o.dbPeerIp = *dbPeerIp;
  o.dbVip = *dbVip;
  o.checkInterval = *checkInterval;
  o.checkTimeout = *checkTimeout;
  o.checkRetries = *checkRetries;
  o.baseInterval = *baseInterval;
  o.maxInterval = *maxInterval;
  o.flushBinLogInterval = *flushBinLogInterval;

  // The options filled above are dropped on a failure: the caller gets no Options at all, only
  // status 1.
  if (std::optional<std::string> problem = TimingProblem(o)) {
    out << "Time related parameters usage error, check " << *problem << "\n";
    return {std::nullopt, 1};
  }
  return {o, 0};
}

}  // namespace nvx::hamon
