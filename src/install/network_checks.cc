/*
 * Checks that both nodes have the network an install needs, and finds the database addresses on a
 * separate link. checkGatewayBridge goes through the address families: it pings the gateway from
 * both nodes, then looks for each node's address in the listing of its interface. If a data link
 * is named, checkDataLink reads one address per node from it and the result is stored in the
 * arguments. checkDataLink2 does the same lookup through an SshClientWrapper, which may be in
 * password-less mode.
 */
#include "install/network_checks.h"

#include <cctype>
#include <sstream>
#include <thread>

#include "base/shell.h"
#include "peer/ssh_session.h"
#include "utils/command.h"
#include "utils/ip_address.h"
#include "utils/net_utils.h"

namespace nvx {
namespace {

// The replaceable lookup lives in a function-local static, so it is set up on first use. Access to
// it is not locked, so replace it only while no other thread is looking up addresses.
DeviceAddressLookup& Lookup() {
  static DeviceAddressLookup lookup = GetIPAddrByDevice;
  return lookup;
}

std::string_view Trim(std::string_view s) {
  // The cast matters: std::isspace is undefined for a negative char, which bytes above 127 can be.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  // Reading with >> skips runs of whitespace, so the indentation of ip's output adds no empty
  // fields.
  std::istringstream in{std::string(line)};
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

// The families to check; the top-level fields stand for the one family of
// arguments that were never split into families.
std::vector<HaAddressFamily> FamiliesOf(const InstallArgs& args) {
  std::vector<HaAddressFamily> families;
  if (args.IPv4) families.push_back(*args.IPv4);
  if (args.IPv6) families.push_back(*args.IPv6);
  // Reached only when neither family is set; with one or both set, the top-level addresses are not
  // looked at.
  if (families.empty()) {
    HaAddressFamily f;
    f.Enabled = true;
    f.VirtualIP = args.VirtualIP;
    f.MasterIp = args.masterIp;
    f.PeerIp = args.slaveIp;
    f.Gateway = args.Gateway;
    f.Nic = args.Nic;
    families.push_back(f);
  }
  for (HaAddressFamily& f : families) {
    // A family without an interface of its own uses the top-level one. The list is a copy, so args
    // stays unchanged.
    if (f.Nic.empty()) f.Nic = args.Nic;
  }
  return families;
}

// The interface's listing ("ip addr show dev NIC"; "dev": an interface
// named like one of ip's keywords is still taken as a name).
std::string AddrShowCommand(const std::string& nic) {
  return "ip addr show dev " + ShellQuote(nic);
}

// Whether an "ip addr show" listing holds the address on an "inet" or
// "inet6" line. Compared as addresses, not as text: a word search would
// find 127.0.0 in 127.0.0.1 and fd00::2 in fd00::2:1.
bool ListingHoldsAddress(std::string_view listing, const std::string& address) {
  std::optional<IPAddress> want = IPAddress::Parse(NormalizeIPLiteral(address));
  // An address that does not parse counts as not found, and the caller then reports it as missing
  // from the device.
  if (!want) return false;
  std::istringstream lines{std::string(listing)};
  std::string raw;
  while (std::getline(lines, raw)) {
    std::vector<std::string> fields = Fields(raw);
    if (fields.size() < 2 || (fields[0] != "inet" && fields[0] != "inet6")) continue;
    std::string text = fields[1].substr(0, fields[1].find('/'));
    std::optional<IPAddress> ip = IPAddress::Parse(text);
    if (ip && *ip == *want) return true;
  }
  return false;
}

std::string PeerAddrShowCommand(const std::string& device, int family) {
  return fmt::format("ip {} addr show dev {}", family == 6 ? "-6" : "-4", ShellQuote(device));
}

// A value that sudo bash -c "..." on the peer would change ($, backquote,
// backslash, double quote) cannot go through the password-less form.
Status CheckDoubleQuotable(const std::string& value) {
  // The command travels inside double quotes, where the single quotes from ShellQuote are ordinary
  // characters: in "... dev 'eth$X'" the outer shell would still expand $X.
  if (value.find_first_of("$`\\\"") != std::string::npos) {
    return Failf("interface name \"{}\" holds a character that the peer's shell would expand",
                 value);
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> LookupDeviceAddresses(const std::string& name, bool with_prefix,
                                                       int family) {
  return Lookup()(name, with_prefix, family);
}

// Moves the current lookup aside and puts the given one in its place. Nested objects must end in
// reverse order, so that each puts back what it found.
ScopedDeviceAddressLookup::ScopedDeviceAddressLookup(DeviceAddressLookup lookup)
    : saved_(std::move(Lookup())) {
  Lookup() = std::move(lookup);
}

ScopedDeviceAddressLookup::~ScopedDeviceAddressLookup() { Lookup() = std::move(saved_); }

Status checkGateway(const std::string& gateway, SshClient& client) {
  // Both runs side by side, like ConcurrentRunCmdLocallyAndRemotely, but
  // with the gateway quoted on both sides and handed to the peer inside a
  // single-quoted script.
  Status local, remote;
  std::thread local_task([&] { local = RunCmd("ping", {"-c", "3", ShellQuote(gateway)}); });
  std::thread remote_task(
      [&] { remote = RunSshScript(client, "ping -c 3 " + ShellQuote(gateway)); });
  // Both threads write to locals of this function through references, so they must be joined
  // before the results are read or the function returns.
  local_task.join();
  remote_task.join();
  std::string shown = fmt::format("ping [-c 3 {}]", gateway);
  MaybeError failure;
  // When both pings fail, the local error is the one reported.
  if (!local) {
    failure = Error::Wrapf(local.error(), "local command: {} {}", shown, local.error());
  } else if (!remote) {
    failure = Error::Wrapf(remote.error(), "remote command: {} {}", shown, remote.error());
  }
  if (failure) return Fail(Error::Wrapf(*failure, "ping {} failed: {}", gateway, *failure));
  return Ok();
}

Status checkGatewayBridge(InstallArgs& args, SshClient& client) {
  for (const HaAddressFamily& f : FamiliesOf(args)) {
    // The gateway is optional: a family without one skips the ping but still has its addresses
    // checked.
    if (!f.Gateway.empty()) {
      if (Status ok = checkGateway(f.Gateway, client); !ok) return ok;
    }
    Bash local;
    local.Script = AddrShowCommand(f.Nic);
    Bash::Outcome listed = local.RunWithReturn();
    // Built ahead because it serves twice: as the prefix when the listing itself fails, and as the
    // whole error when the listing lacks the address.
    Error local_missing =
        Error::Format("local device {} does not have ip address {}", f.Nic, f.MasterIp);
    if (listed.error) return Fail(Error::Wrapf(*listed.error, "{}", local_missing));
    if (!ListingHoldsAddress(listed.stdout_text, f.MasterIp)) return Fail(local_missing);

    Result<std::string> remote = GetSshScriptOutput(client, "", AddrShowCommand(f.Nic), true);
    Error remote_missing =
        Error::Format("remote device {} does not have ip address {}", f.Nic, f.PeerIp);
    if (!remote) return Fail(Error::Wrapf(remote.error(), "{}", remote_missing));
    if (!ListingHoldsAddress(*remote, f.PeerIp)) return Fail(remote_missing);
  }

  std::optional<HaAddressFamily> primary = selectPrimaryFamily(args);
  if (!args.DataLink.empty()) {
    // The data link is searched for the family of the primary VIP: an IPv6 VIP such as fd00::100
    // asks for 6, otherwise 4. Without a primary family the top-level VIP decides.
    const std::string& vip = primary ? primary->VirtualIP : args.VirtualIP;
    Result<DataLinkAddresses> link =
        checkDataLink(args.DataLink, client, isIPv6Address(vip) ? 6 : 4);
    if (!link) return Fail(link.error());
    args.dbThisIp = link->local;
    args.dbPeerIp = link->peer;
  }
  // Runs after the data link step, so that the addresses found there are already in args.
  defaultDatabaseAddresses(args);
  return Ok();
}

namespace {

Result<std::string> LocalDataLinkAddress(const std::string& device, int family) {
  Result<std::vector<std::string>> local = LookupDeviceAddresses(device, false, family);
  // An empty list is turned into an error here, so that front() below has an element to return.
  if (local && local->empty()) local = Fail(Error("IP address not found: " + device));
  if (!local) {
    return Fail(Error::Wrapf(local.error(), "get local device {} info: {}", device, local.error()));
  }
  return local->front();
}

Error RemoteDeviceError(const std::string& device, const Error& cause) {
  return Error::Wrapf(cause, "get remote device {} info: {}", device, cause);
}

}  // namespace

// The local address is looked up first, so a missing local device is reported without contacting
// the peer.
Result<DataLinkAddresses> checkDataLink(const std::string& device, SshClient& client, int family) {
  Result<std::string> local = LocalDataLinkAddress(device, family);
  if (!local) return Fail(local.error());
  Result<std::string> listing =
      GetSshScriptOutput(client, "", PeerAddrShowCommand(device, family), true);
  if (!listing) return Fail(RemoteDeviceError(device, listing.error()));
  Result<std::string> peer = parseIpAddrByFamily(*listing, family);
  if (!peer) return Fail(peer.error());
  return DataLinkAddresses{*local, *peer};
}

Result<DataLinkAddresses> checkDataLink2(const std::string& device, SshClientWrapper& peer,
                                         int family) {
  Result<std::string> local = LocalDataLinkAddress(device, family);
  if (!local) return Fail(local.error());
  std::string command = PeerAddrShowCommand(device, family);
  std::string listing;
  // An open connection can carry the command as a script. Otherwise it goes through sudo in double
  // quotes, and the device name has to pass CheckDoubleQuotable first.
  if (!peer.pwless() && peer.sc()) {
    Result<std::string> out = GetSshScriptOutput(*peer.sc(), "", command, true);
    if (!out) return Fail(RemoteDeviceError(device, out.error()));
    listing = std::move(*out);
  } else {
    if (Status safe = CheckDoubleQuotable(device); !safe) {
      return Fail(RemoteDeviceError(device, safe.error()));
    }
    SshOutput out = peer.GetOutputWithSudo(command, true, false);
    if (out.error) return Fail(RemoteDeviceError(device, *out.error));
    listing = std::move(out.output);
  }
  Result<std::string> address = parseIpAddrByFamily(listing, family);
  if (!address) return Fail(address.error());
  return DataLinkAddresses{*local, *address};
}

Result<std::string> parseIpAddrByFamily(std::string_view output, int family) {
  // The trailing blank keeps the families apart: "inet " does not match a line that starts with
  // "inet6 ".
  const std::string_view prefix = family == 6 ? "inet6 " : "inet ";
  std::istringstream lines{std::string(output)};
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string_view line = Trim(raw);
    if (line.substr(0, prefix.size()) != prefix) continue;
    std::vector<std::string> fields = Fields(line);
    if (fields.size() < 2) return Failf("unexpected output: {}", line);
    // The first line of the family that cannot be parsed ends the search with an error; later
    // lines are not tried.
    Result<IPNetwork> net = IPNetwork::ParseCIDR(fields[1]);
    if (!net) return Failf("unexpected output: {}", line);
    const IPAddress& ip = net->address();
    // Loopback and link-local addresses are passed over: with "inet6 fe80::1/64" before "inet6
    // fd00::5/64" the result is "fd00::5", without the prefix length.
    if (ip.is_loopback() || ip.is_link_local_unicast()) continue;
    return ip.ToString();
  }
  // No usable address was found, so the error shows the whole listing.
  return Failf("unexpected output: {}", output);
}

}  // namespace nvx
