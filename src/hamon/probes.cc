/*
 * Answers questions about addresses and interfaces by running ping, opening TCP connections,
 * reading sysfs and listing interface addresses. Local commands go through RunLocal or RunShell,
 * which set a time limit before running. The TCP probe and the address lister are called through
 * replaceable function objects held in static storage, which the Scoped classes swap and later put
 * back. Most probes fold failures into false, whereas deviceContainsIp keeps "not held" apart from
 * "could not tell".
 */
#include "hamon/probes.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/journal.h"
#include "base/system.h"
#include "utils/command.h"
#include "utils/ip_address.h"
#include "utils/net_utils.h"

namespace nvx::hamon {
namespace {

// ping's own deadline is 5 seconds (1 for the quick probe); this only
// catches a ping that hangs.
constexpr auto kPingLimit = std::chrono::seconds(10);
constexpr auto kQuickPingLimit = std::chrono::seconds(5);
// Each try is a full Ping with its own deadline of 5 seconds, so a silent address can hold
// checkDbPeerIp for about 15 seconds.
constexpr int kProbeTries = 3;
constexpr auto kShellLimit = std::chrono::seconds(30);

// Made on first use and shared by the whole process. It is returned by reference so that
// ScopedAddressLister can replace it in place.
AddressLister& CurrentLister() {
  static AddressLister lister = [](const std::string& name, int family) {
    return GetIPAddrByDevice(name, false, family);
  };
  return lister;
}

// A non-blocking connect, waited on with poll.
bool ConnectAnswers(const std::string& address, int port, std::chrono::milliseconds limit) {
  std::string host = NormalizeIPLiteral(address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Only numeric addresses and ports are accepted, so no name lookup can use up time outside
  // `limit`; a host name simply gives false.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    return false;
  }
  int rc = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    // POLLOUT tells that the connection attempt has ended, not how. SO_ERROR then gives the
    // outcome, with 0 for an accepted connection.
    pollfd p{fd, POLLOUT, 0};
    int ready = poll(&p, 1, static_cast<int>(limit.count()));
    socklen_t len = sizeof err;
    if (ready == 1) {
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    } else {
      // Both an expired wait and a failed poll end here and count as no answer.
      err = ETIMEDOUT;
    }
  }
  close(fd);
  return err == 0 || err == ECONNREFUSED;
}

TcpProber& CurrentTcpProber() {
  static TcpProber prober = ConnectAnswers;
  return prober;
}

std::string Trim(std::string_view s) {
  // The cast matters because isspace is undefined for negative values other than EOF, which a
  // plain char can hold.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The current lister is copied into saved_ before the body replaces it. Nested scopes must end in
// reverse order, or an outer one puts back its saved lister too early.
ScopedAddressLister::ScopedAddressLister(AddressLister lister) : saved_(CurrentLister()) {
  CurrentLister() = std::move(lister);
}

ScopedAddressLister::~ScopedAddressLister() { CurrentLister() = std::move(saved_); }

// RunLocal returns an error or nothing, so the negation makes exit status 0 true.
bool Ping(const std::string& address) {
  return !RunLocal("ping", {"-c", "3", "-w", "5", address}, kPingLimit);
}

bool QuickPing(const std::string& address) {
  return !RunLocal("ping", {"-c", "1", "-w", "1", address}, kQuickPingLimit);
}

ScopedTcpProber::ScopedTcpProber(TcpProber prober) : saved_(CurrentTcpProber()) {
  CurrentTcpProber() = std::move(prober);
}

ScopedTcpProber::~ScopedTcpProber() { CurrentTcpProber() = std::move(saved_); }

bool TcpAnswers(const std::string& address, int port, std::chrono::milliseconds limit) {
  return CurrentTcpProber()(address, port, limit);
}

// An empty address counts as reachable, so a setup without a database peer passes. The first
// answer ends the loop.
bool checkDbPeerIp(const std::string& address) {
  if (address.empty()) return true;
  for (int i = 0; i < kProbeTries; ++i) {
    if (Ping(address)) return true;
  }
  return false;
}

bool dlinkIsUp(const std::string& interface_name) {
  // Linux refuses to read this file while the interface is administratively down, so that state
  // takes the error branch and is logged, just as a missing interface is.
  Result<std::string> carrier =
      sys().fs->ReadFile(fmt::format("/sys/class/net/{}/carrier", interface_name));
  if (!carrier) {
    JournalWarning(fmt::format("get net.carrier for {}: {}", interface_name, carrier.error()));
    return false;
  }
  // The file's text ends in a newline, so "1\n" must be trimmed before it is compared.
  return Trim(*carrier) == "1";
}

Result<bool> deviceContainsIp(const std::string& interface_name, const std::string& address) {
  // By value: "FD00:5EE:0:0::11" is the address the interface lists as
  // "fd00:5ee::11".
  std::optional<IPAddress> want = IPAddress::Parse(NormalizeIPLiteral(address));
  if (!want) return Failf("invalid IP address: {}", address);
  // Asks only for the family of the wanted address, as an address of the other family could not be
  // equal to it.
  Result<std::vector<std::string>> held = CurrentLister()(interface_name, want->is_v4() ? 4 : 6);
  if (!held) return Fail(held.error());
  for (const std::string& a : *held) {
    std::optional<IPAddress> have = IPAddress::Parse(NormalizeIPLiteral(a));
    // A listed text that does not parse is skipped and does not fail the whole question.
    if (have && *have == *want) return true;
  }
  return false;
}

bool hamonIsIPv6Address(const std::string& address) {
  std::string_view text = address;
  // Takes off one pair of brackets, so "[fd00::1]" is parsed as "fd00::1". Text that does not
  // parse gives false.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::optional<IPAddress> ip = IPAddress::Parse(text);
  return ip && !ip->is_v4();
}

MaybeError RunLocal(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::seconds limit) {
  ShellCmd cmd = NewCmd(program, args);
  cmd.SetTimeout(limit);
  return cmd.Run();
}

ShellRun RunShell(const std::string& line) {
  ShellCmd cmd = NewCmd("bash", {"-c", line});
  cmd.SetTimeout(kShellLimit);
  MaybeError error = cmd.Run();
  // The output is returned also when the command failed, so callers must look at the error before
  // relying on it.
  return {cmd.outb(), std::move(error)};
}

}  // namespace nvx::hamon
