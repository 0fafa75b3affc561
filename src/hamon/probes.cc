#include "hamon/probes.h"

#include <fmt/format.h>

#include <cctype>

#include "base/journal.h"
#include "base/system.h"
#include "utils/command.h"
#include "utils/ip_address.h"
#include "utils/net_utils.h"

namespace nvx::hamon {
namespace {

// ping's own deadline is 5 seconds; this only catches a ping that hangs.
constexpr auto kPingLimit = std::chrono::seconds(10);
constexpr int kProbeTries = 3;
constexpr auto kShellLimit = std::chrono::seconds(30);

AddressLister& CurrentLister() {
  static AddressLister lister = [](const std::string& name, int family) {
    return GetIPAddrByDevice(name, false, family);
  };
  return lister;
}

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

ScopedAddressLister::ScopedAddressLister(AddressLister lister) : saved_(CurrentLister()) {
  CurrentLister() = std::move(lister);
}

ScopedAddressLister::~ScopedAddressLister() { CurrentLister() = std::move(saved_); }

bool Ping(const std::string& address) {
  return !RunLocal("ping", {"-c", "3", "-w", "5", address}, kPingLimit);
}

bool checkDbPeerIp(const std::string& address) {
  if (address.empty()) return true;
  for (int i = 0; i < kProbeTries; ++i) {
    if (Ping(address)) return true;
  }
  return false;
}

bool dlinkIsUp(const std::string& interface_name) {
  Result<std::string> carrier =
      sys().fs->ReadFile(fmt::format("/sys/class/net/{}/carrier", interface_name));
  if (!carrier) {
    JournalWarning(fmt::format("get net.carrier for {}: {}", interface_name, carrier.error()));
    return false;
  }
  return Trim(*carrier) == "1";
}

Result<bool> deviceContainsIp(const std::string& interface_name, const std::string& address) {
  // By value: "FD00:5EE:0:0::11" is the address the interface lists as
  // "fd00:5ee::11".
  std::optional<IPAddress> want = IPAddress::Parse(NormalizeIPLiteral(address));
  if (!want) return Failf("invalid IP address: {}", address);
  Result<std::vector<std::string>> held = CurrentLister()(interface_name, want->is_v4() ? 4 : 6);
  if (!held) return Fail(held.error());
  for (const std::string& a : *held) {
    std::optional<IPAddress> have = IPAddress::Parse(NormalizeIPLiteral(a));
    if (have && *have == *want) return true;
  }
  return false;
}

bool hamonIsIPv6Address(const std::string& address) {
  std::string_view text = address;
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
  return {cmd.outb(), std::move(error)};
}

}  // namespace nvx::hamon
