// The daemon's command line: its options, their checks and the texts of
// -version and -help.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace nvx::hamon {

struct Options {
  std::string peer, cidr, ip, vip, dev, gw;
  std::string peer6, cidr6, ip6, vip6, dev6, gw6;
  std::string datalink, dbPeerIp, dbVip;
  int checkInterval = 1;
  int checkTimeout = 10;
  int checkRetries = 3;
  int baseInterval = 30;
  int maxInterval = 120;
  int flushBinLogInterval = 86400;

  // The interface of the IPv6 VIP: -dev6, or -dev when that is empty.
  std::string Dev6() const { return dev6.empty() ? dev : dev6; }
  bool DualStack() const { return !vip6.empty(); }
  // The address the management node's database URL must name.
  std::string DbUrlAddress() const { return dbVip.empty() ? vip : dbVip; }
};

// Either the options to run with, or the exit status to leave with after
// the texts written to `out` (version, help, usage errors).
struct ParsedOptions {
  std::optional<Options> options;
  int exit_code = 0;
};

// `program` is the program's base name; `words` the arguments after it.
ParsedOptions ParseOptions(const std::string& program, const std::vector<std::string>& words,
                           std::ostream& out);

}  // namespace nvx::hamon
