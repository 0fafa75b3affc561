/*
 * Builds the property lists and web UI arguments for a pair of nodes and applies them with
 * nimvex-ctl, directly on this node and over ssh on the peer. The functions that build lists
 * return plain words; quoting happens once, when a command line is made or run. A run writes the
 * shared properties here, then each node's own addresses where needed, then the shared properties
 * on the peer, and last the UI settings on both. It stops at the first error, and what was written
 * before stays in place.
 */
#include "install/mn_config.h"

#include <fmt/format.h>

#include <optional>

#include "base/shell.h"
#include "peer/ssh_session.h"
#include "utils/command.h"
#include "utils/nimvex_ctl.h"

namespace nvx {
namespace {

// Keeps empty elements: "a,,b" gives "a", "" and "b", and an empty text gives one empty element.
// At the last element comma is npos, so the length is larger than what is left and substr stops at
// the end of the text.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// Used for both the DB.url property and the UI's --db-url, so the two name the same database
// address.
std::string JdbcUrl(const std::string& db_vip) {
  return fmt::format("jdbc:mysql://{}:3306", formatJdbcHost(db_vip));
}

std::string ConsoleProxyKey(const std::string& ip) {
  return isIPv6Address(ip) ? "consoleProxyOverriddenIpv6" : "consoleProxyOverriddenIpv4";
}

// The family whose VIP the database URL uses: IPv4 when present.
std::optional<HaAddressFamily> DbFamily(const InstallArgs& args) {
  return args.IPv4 ? args.IPv4 : args.IPv6;
}

Error NoDbFamily() { return Error("db address family is not configured"); }

// nimvex-ctl here, each word reaching it as it is.
Status RunCtlHere(const std::vector<std::string>& words) {
  // Callers pass plain words. A word quoted beforehand would reach nimvex-ctl with the quotes as
  // part of its value.
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(ShellQuote(w));
  return RunCmd(kNimvexCtl, quoted);
}

// Takes its own copy, so the caller's list stays without "configure" and can be used again for the
// peer, where getNimvexConfigureCmd adds that word itself.
std::vector<std::string> Configure(std::vector<std::string> properties) {
  properties.insert(properties.begin(), "configure");
  return properties;
}

// nimvex-ctl on the peer, each word reaching it as it is.
Status RunCtlOnPeer(SshClientWrapper& peer, const std::vector<std::string>& words) {
  // With a client in the wrapper the command is one shell line, so the words are quoted here.
  // Otherwise they are handed over unquoted, as a list.
  if (peer.sc()) return RunSshScript(*peer.sc(), std::string(kNimvexCtl) + " " + ShellJoin(words));
  return peer.RunSudoCommandEx(kNimvexCtl, words);
}

// Success passes through unchanged; a failure gets the context in front, as in "configure local
// ui.properties failed: CAUSE".
Status Wrapped(Status st, std::string_view context) {
  if (st) return st;
  return Fail(Error::Wrapf(st.error(), "{}: {}", context, st.error()));
}

}  // namespace

std::vector<std::string> getNimvexConfigArgsWithVip6AndDbVip(const std::string& vip,
                                                             const std::string& vip6,
                                                             const std::string& db_vip,
                                                             const std::string& time_server) {
  std::vector<std::string> properties = {
      "InfluxDB.writeProxy.on=true",
      "Prometheus.useClusterRead=true",
      "C3p0ConnectionTester.isValidTimeout=5",
      "ThreadFacade.maxThreadNum=500",
      "DbFacadeDataSource.maxPoolSize=150",
      "management.server.vip=" + vip,
      "DB.url=" + JdbcUrl(db_vip),
  };
  // An empty address or time server list adds no property at all, rather than one with an empty
  // value.
  if (!vip6.empty()) properties.push_back("management.server.vip6=" + vip6);
  if (!time_server.empty()) {
    std::vector<std::string> servers = SplitAtCommas(time_server);
    for (size_t i = 0; i < servers.size(); ++i) {
      // Numbered from 0 in the order given: "a,b" becomes chrony.serverIp.0=a and
      // chrony.serverIp.1=b.
      properties.push_back(fmt::format("chrony.serverIp.{}={}", i, servers[i]));
    }
  }
  return properties;
}

std::string getNimvexConfigWithVip6AndDbVip(const std::string& vip, const std::string& vip6,
                                            const std::string& db_vip,
                                            const std::string& time_server) {
  return getNimvexConfigureCmd(getNimvexConfigArgsWithVip6AndDbVip(vip, vip6, db_vip, time_server));
}

std::vector<std::string> getNimvexLocalConfigArgs(const InstallArgs& args, bool local) {
  const std::string& ip = local ? args.masterIp : args.slaveIp;
  std::vector<std::string> properties = {
      "management.server.ip=" + ip,
      "RESTFacade.hostname=" + ip,
      "consoleProxyOverriddenIp=",
      ConsoleProxyKey(ip) + "=" + ip,
  };
  // Only a pair with a second family gets these. If the peer's address there is fd00::6 and that
  // family's VIP is IPv6, the peer gets management.server.ip6=fd00::6 and
  // consoleProxyOverriddenIpv6=fd00::6.
  if (std::optional<HaAddressFamily> second = secondaryFamily(args)) {
    const std::string& other = local ? second->MasterIp : second->PeerIp;
    std::string key =
        isIPv6Address(second->VirtualIP) ? "management.server.ip6" : "management.server.ip4";
    properties.push_back(key + "=" + other);
    properties.push_back(ConsoleProxyKey(other) + "=" + other);
  }
  return properties;
}

std::string getNimvexLocalConfig(const InstallArgs& args, bool local) {
  return getNimvexConfigureCmd(getNimvexLocalConfigArgs(args, local));
}

std::string getNimvexConfigureCmd(const std::vector<std::string>& properties) {
  std::string line = std::string(kNimvexCtl) + " configure";
  if (!properties.empty()) line += " " + ShellJoin(properties);
  return line;
}

Status doConfigNimvexProp(const InstallArgs& args, SshClient& client) {
  std::optional<HaAddressFamily> db = DbFamily(args);
  // Checked before the first command, so a missing family leaves both nodes untouched.
  if (!db) return Fail(NoDbFamily());
  std::vector<std::string> cluster = getNimvexConfigArgsWithVip6AndDbVip(
      args.VirtualIP, secondaryIPv6VirtualIP(args), db->VirtualIP, args.timeServer);

  Status st = Wrapped(RunCtlHere(Configure(cluster)), "configure master nimvex.properties failed");
  if (!st) return st;

  // Node addresses are written only with a data link or with both families configured; otherwise
  // this step is skipped on both nodes.
  if (!args.DataLink.empty() || (args.IPv4 && args.IPv6)) {
    st = Wrapped(RunCtlHere(Configure(getNimvexLocalConfigArgs(args, true))),
                 "configure management.server.ip failed");
    if (!st) return st;
    st = Wrapped(RunSshScript(client, getNimvexLocalConfig(args, false)),
                 "configure peer management.server.ip failed");
    if (!st) return st;
  }

  // The same list as on this node, so both share one VIP and one database URL.
  st = Wrapped(RunSshScript(client, getNimvexConfigureCmd(cluster)),
               "configure slave nimvex.properties failed");
  if (!st) return st;

  // The same connection, borrowed: the caller closes it.
  SshClientPtr borrowed(SshClientPtr(), &client);
  // The pointer is made from an empty owner, so destroying it or the wrapper doesn't delete the
  // client. The client has to outlive the wrapper, which it does as the caller's object.
  SshClientWrapper peer =
      NewSshWrapper(borrowed, false, args.execUser, args.slaveIp, args.slavePort);
  return doConfigNimvexUi(args, peer);
}

Status doConfigNimvexUi(const InstallArgs& args, SshClientWrapper& peer) {
  // Worked out once, on this node, so both UIs follow the same decision.
  WebhookHosts hosts = getWebhookHost(args);
  std::optional<HaAddressFamily> db = DbFamily(args);
  if (!db) return Fail(NoDbFamily());
  bool dual_stack = args.IPv4 && args.IPv6;

  Status st =
      Wrapped(RunCtlHere(configUiArgs(args.masterIp, hosts.local, db->VirtualIP, dual_stack)),
              "configure local ui.properties failed");
  if (!st) return st;
  return Wrapped(
      RunCtlOnPeer(peer, configUiArgs(args.slaveIp, hosts.peer, db->VirtualIP, dual_stack)),
      "configure peer ui.properties failed");
}

std::vector<std::string> configUiArgs(const std::string& ui_address,
                                      const std::string& webhook_host, const std::string& db_vip,
                                      bool dual_stack) {
  // The loopback address makes each node's UI talk to the management node on its own machine, so
  // this word is the same on both; the UI address differs.
  std::vector<std::string> words = {"config_ui",    "--mn-host", "127.0.0.1",
                                    "--ui-address", ui_address,  "--webhook-host",
                                    webhook_host,   "--db-url",  JdbcUrl(db_vip)};
  if (dual_stack) {
    words.push_back("--listen.host");
    words.push_back("::");
  }
  return words;
}

WebhookHosts getWebhookHost(const InstallArgs& args) {
  std::string mode = getNimvexUiMode();
  std::string version = getNimvexVersion();
  // Either condition is enough. Version "3.10.0" gives the VIP for both nodes in any mode, while
  // "4.1.0" gives each node's own address unless the mode is "mini".
  if (mode == "mini" || version.starts_with("3") || version.starts_with("2")) {
    return {args.VirtualIP, args.VirtualIP};
  }
  return {args.masterIp, args.slaveIp};
}

std::string getMnServerConfig(const std::string& ip) {
  bool v6 = isIPv6Address(ip);
  // The cleared keys keep addresses of the earlier setup from staying in force. For fd00::6 the
  // Ipv6 proxy key is set and the Ipv4 one emptied; for an IPv4 address it is the other way round.
  return getNimvexConfigureCmd({
      "CloudBus.serverIp.0=" + ip,
      "consoleProxyOverriddenIp=",
      ConsoleProxyKey(ip) + "=" + ip,
      "management.server.ip=" + ip,
      "management.server.ip4=",
      "management.server.ip6=",
      std::string(v6 ? "consoleProxyOverriddenIpv4" : "consoleProxyOverriddenIpv6") + "=",
  });
}

}  // namespace nvx
