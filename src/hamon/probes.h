// The daemon's probes of addresses and interfaces, and the local commands
// it runs, each bounded in time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace nvx::hamon {

// One reachability probe: "ping -c 3 -w 5 ADDRESS" exits 0. A ping that
// cannot run counts as silence.
bool Ping(const std::string& address);

// One quick probe, for watches with rounds of a second: "ping -c 1 -w 1
// ADDRESS" exits 0.
bool QuickPing(const std::string& address);

// Whether something at the address answers a TCP connection to the port
// within `limit`: it is accepted or refused (a refusal still proves the
// path); silence and unreachable networks are false. Tests put their own
// in place for their lifetime.
bool TcpAnswers(const std::string& address, int port, std::chrono::milliseconds limit);
using TcpProber = std::function<bool(const std::string& address, int port, std::chrono::milliseconds limit)>;
class ScopedTcpProber {
 public:
  explicit ScopedTcpProber(TcpProber prober);
  ~ScopedTcpProber();
  ScopedTcpProber(const ScopedTcpProber&) = delete;
  ScopedTcpProber& operator=(const ScopedTcpProber&) = delete;

 private:
  TcpProber saved_;
};

// True when the address is empty or answers within 3 probes.
bool checkDbPeerIp(const std::string& address);

// Whether the interface's carrier is up ("1" in /sys/class/net/DEV/carrier).
bool dlinkIsUp(const std::string& interface_name);

// Whether the interface holds the address (in the address's family),
// compared by value. A text that is no address is an error.
Result<bool> deviceContainsIp(const std::string& interface_name, const std::string& address);

// Lists an interface's addresses of one family (4 or 6), as
// GetIPAddrByDevice does. Tests put their own in place for their lifetime.
using AddressLister =
    std::function<Result<std::vector<std::string>>(const std::string& interface_name, int family)>;
class ScopedAddressLister {
 public:
  explicit ScopedAddressLister(AddressLister lister);
  ~ScopedAddressLister();
  ScopedAddressLister(const ScopedAddressLister&) = delete;
  ScopedAddressLister& operator=(const ScopedAddressLister&) = delete;

 private:
  AddressLister saved_;
};

// True for an IPv6 literal (brackets ignored) that is not IPv4-mapped.
bool hamonIsIPv6Address(const std::string& address);

// Runs a local program without a shell and with a time limit; the error is
// absent exactly when it exited with 0.
MaybeError RunLocal(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::seconds limit);

// Runs a shell command line locally; its standard output and error.
struct ShellRun {
  std::string out;
  MaybeError error;
};
ShellRun RunShell(const std::string& line);

}  // namespace nvx::hamon
