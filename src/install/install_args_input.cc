/*
 * Turns the JSON description of a pair into InstallArgs, and such a description back into text.
 * Both decoders parse the bytes and hand the document to one shared key table, so they differ in
 * how they treat unknown keys and trailing input. buildInstallArgs then maps the decoded object
 * onto its target: it checks the sections' interfaces before it writes anything, copies the
 * top-level values, derives the families and last composes the peer's login from them. The encoder
 * names its keys separately, so a key added to the decode table needs a line there too to survive
 * a round trip.
 */
#include "install/install_args_input.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "peer/ssh_address.h"
#include "rt/json_text.h"

namespace nvx {
namespace {

using Json = nlohmann::ordered_json;

// The keys of an address family's section.
std::vector<JsonField> FamilyFields(VisibleHaAddressFamily& f) {
  // The entries hold addresses of f's members, so decoding writes straight into the section and
  // the list must not outlive f.
  return {{"enabled", &f.Enabled},
          {"gateway", &f.Gateway},
          {"virtualIp", &f.VirtualIP},
          {"myIp", &f.MyIp},
          {"peerIp", &f.PeerIp},
          {"cidr", &f.Cidr},
          {"interface", &f.Interface}};
}

// The keys of the dbReplication section.
std::vector<JsonField> ReplicationFields(VisibleDBReplication& r) {
  return {{"datalink", &r.DataLink}};
}

// The whole object into `t`; change-ip refuses unknown keys, install-ha
// ignores them, in the sections as at the top.
MaybeError DecodeArgs(const Json& doc, VisibleInstallArgs& t, JsonUnknownKeys unknown) {
  if (!doc.is_object()) {
    return Error(
        fmt::format("json: cannot unmarshal {} into the install arguments", JsonTypeName(doc)));
  }
  // The sections are optionals, so JsonSection gets the field list as a function: member addresses
  // can be taken only once there is a section to point into.
  return DecodeJsonObject(doc, "",
                          {{"gateway", &t.Gateway},
                           {"datalink", &t.DataLink},
                           {"virtualIp", &t.VirtualIP},
                           {"myIp", &t.MyIp},
                           {"peerIp", &t.PeerIp},
                           {"peerSyncIp", &t.PeerSyncIp},
                           {"peerSshHost", &t.PeerSshHost},
                           {"peerSshUser", &t.PeerSshUser},
                           {"peerSshPass", &t.PeerSshPass},
                           {"peerSshPort", &t.PeerSshPort},
                           {"dbRootPass", &t.DbRootPass},
                           {"interface", &t.Interface},
                           {"timeServer", &t.TimeServer},
                           {"ipv4", JsonSection(&t.IPv4, FamilyFields, unknown)},
                           {"ipv6", JsonSection(&t.IPv6, FamilyFields, unknown)},
                           {"dbReplication", JsonSection(&t.DBReplication, ReplicationFields,
                                                         unknown)}},
                          unknown);
}

// The first JSON value of `text` and the offset just after it.
Result<std::pair<Json, size_t>> ParseFirstValue(std::string_view text) {
  // Reading through a stream stops after one value without demanding the end of the input, and the
  // stream position then tells where that value ended.
  std::istringstream in{std::string(text)};
  Json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail(JsonParseError(e));
  }
  // A value that runs into the end of the input, such as a bare number, leaves eofbit set and
  // tellg gives -1; the whole text then counts as consumed.
  std::streampos pos = in.tellg();
  size_t end = pos < 0 ? text.size() : static_cast<size_t>(pos);
  return std::make_pair(std::move(doc), end);
}

// JSON's own four blanks; std::isspace would also let a form feed or a vertical tab through.
bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The first object is decoded before the rest is looked at, so its errors take precedence over
// trailing input. It also means that target may already be filled when this fails.
Status decodeVisibleInstallArgs(std::string_view bytes, VisibleInstallArgs& target) {
  Result<std::pair<Json, size_t>> first = ParseFirstValue(bytes);
  if (!first) return Fail(first.error());
  if (MaybeError e = DecodeArgs(first->first, target, JsonUnknownKeys::kRefuse)) {
    return Fail(*e);
  }
  // For `{} 5` the offset is 2, the rest is ` 5`, and without its blank `5`.
  std::string_view rest = bytes.substr(first->second);
  while (!rest.empty() && IsJsonBlank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return Ok();
  // Parsing the rest decides between two messages: `{} 5` holds another value and is refused as
  // such, while `{} }` fails with the parser's own error.
  Result<std::pair<Json, size_t>> second = ParseFirstValue(rest);
  if (!second) return Fail(second.error());
  return Failf("multiple JSON values are not supported");
}

Status decodeVisibleInstallArgsLenient(std::string_view bytes, VisibleInstallArgs& target) {
  Json doc;
  try {
    // Json::parse insists that the input ends after one value, blanks aside, so no scan of the
    // rest is needed here.
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(JsonParseError(e));
  }
  if (MaybeError e = DecodeArgs(doc, target, JsonUnknownKeys::kIgnore)) return Fail(*e);
  return Ok();
}

namespace {

Json FamilyJson(const VisibleHaAddressFamily& f) {
  // Json is the ordered variant, so the order of these assignments is the order of the keys in the
  // text.
  Json j = Json::object();
  j["enabled"] = f.Enabled;
  j["gateway"] = f.Gateway;
  j["virtualIp"] = f.VirtualIP;
  j["myIp"] = f.MyIp;
  j["peerIp"] = f.PeerIp;
  j["cidr"] = f.Cidr;
  if (!f.Interface.empty()) j["interface"] = f.Interface;
  return j;
}

}  // namespace

// Plain fields are written even when empty, so a missing data link appears as an empty string.
// Nothing is validated on the way out.
std::string encodeVisibleInstallArgs(const VisibleInstallArgs& a) {
  Json j = Json::object();
  j["gateway"] = a.Gateway;
  j["datalink"] = a.DataLink;
  j["virtualIp"] = a.VirtualIP;
  j["myIp"] = a.MyIp;
  j["peerIp"] = a.PeerIp;
  if (!a.PeerSyncIp.empty()) j["peerSyncIp"] = a.PeerSyncIp;
  if (!a.PeerSshHost.empty()) j["peerSshHost"] = a.PeerSshHost;
  j["peerSshUser"] = a.PeerSshUser;
  j["peerSshPass"] = a.PeerSshPass;
  j["peerSshPort"] = a.PeerSshPort;
  j["dbRootPass"] = a.DbRootPass;
  j["interface"] = a.Interface;
  j["timeServer"] = a.TimeServer;
  if (a.IPv4) j["ipv4"] = FamilyJson(*a.IPv4);
  if (a.IPv6) j["ipv6"] = FamilyJson(*a.IPv6);
  if (a.DBReplication) {
    Json r = Json::object();
    r["datalink"] = a.DBReplication->DataLink;
    j["dbReplication"] = std::move(r);
  }
  return MarshalIndent(j);
}

Status validateVisibleFamilyInterface(const std::string& section,
                                      const std::optional<VisibleHaAddressFamily>& family,
                                      const std::string& top_interface) {
  // A disabled section may hold anything, even an interface of its own, since FamilyFromSection
  // drops it whole.
  if (!family || !family->Enabled) return Ok();
  if (top_interface.empty()) return Failf("interface must be set when {} is enabled", section);
  if (!family->Interface.empty()) {
    return Failf("{}.interface is not supported; configure top-level interface only", section);
  }
  return Ok();
}

namespace {

// The family a present and enabled section describes; none otherwise.
std::optional<HaAddressFamily> FamilyFromSection(
    const std::optional<VisibleHaAddressFamily>& section, const std::string& nic) {
  if (!section || !section->Enabled) return std::nullopt;
  HaAddressFamily f;
  f.Enabled = true;
  f.VirtualIP = section->VirtualIP;
  f.MasterIp = section->MyIp;
  f.PeerIp = section->PeerIp;
  f.Gateway = section->Gateway;
  f.Cidr = section->Cidr;
  // Taken from the top level: an enabled section with its own interface has already been refused
  // in step 1.
  f.Nic = nic;
  return f;
}

}  // namespace

Status buildInstallArgs(const VisibleInstallArgs& in, InstallArgs& target) {
  // 1. The sections' interfaces.
  if (in.IPv4 || in.IPv6) {
    // Both checks run ahead of the first write, so a refusal leaves target as it was.
    if (Status s = validateVisibleFamilyInterface("ipv4", in.IPv4, in.Interface); !s) return s;
    if (Status s = validateVisibleFamilyInterface("ipv6", in.IPv6, in.Interface); !s) return s;
  }

  // 2. Top-level values.
  target.Gateway = in.Gateway;
  target.DataLink = in.DataLink;
  target.VirtualIP = in.VirtualIP;
  target.masterIp = in.MyIp;
  target.DbRootPass = in.DbRootPass;
  target.Nic = in.Interface;
  target.timeServer = in.TimeServer;
  // The default is resolved here because the login in step 5 reads target.slavePort, not the
  // input.
  target.slavePort = in.PeerSshPort == 0 ? kDefaultSshPort : in.PeerSshPort;

  // 3. The replication link.
  if (in.DBReplication) target.DataLink = in.DBReplication->DataLink;

  // 4. Families.
  if (in.IPv4 || in.IPv6) {
    // One section is enough to reassign both families: with ipv4 enabled and ipv6 absent, an IPv6
    // family already in target is cleared, and the top-level virtualIp builds none.
    target.IPv4 = FamilyFromSection(in.IPv4, in.Interface);
    target.IPv6 = FamilyFromSection(in.IPv6, in.Interface);
  } else if (!in.VirtualIP.empty()) {
    // Only the field matching virtualIp's family is assigned; the other keeps what target had.
    // Cidr stays empty, as the top level has no key for it.
    HaAddressFamily f;
    f.Enabled = true;
    f.VirtualIP = in.VirtualIP;
    f.MasterIp = in.MyIp;
    f.PeerIp = in.PeerIp;
    f.Gateway = in.Gateway;
    f.Nic = in.Interface;
    if (isIPv6Address(in.VirtualIP)) {
      target.IPv6 = f;
    } else {
      target.IPv4 = f;
    }
  }

  // 5. The peer's login.
  std::string host = in.PeerSshHost.empty() ? defaultPeerSshHost(target) : in.PeerSshHost;
  // The default host is read from target, so this must follow step 4. An IPv4 family kept from
  // before supplies the host even when the input describes an IPv6 one.
  target.Slave = getSshInfo(in.PeerSshUser, in.PeerSshPass, host, target.slavePort);
  return Ok();
}

std::string getSshInfo(const std::string& user, const std::string& pass, const std::string& host,
                       int port) {
  return fmt::format("{}:{}@{}", user, pass, FormatSshAddress(host, port));
}

// Presence decides, not content: an IPv4 family with an empty PeerIp yields an empty host, and the
// IPv6 family is not consulted.
std::string defaultPeerSshHost(const InstallArgs& args) {
  if (args.IPv4) return args.IPv4->PeerIp;
  if (args.IPv6) return args.IPv6->PeerIp;
  return "";
}

}  // namespace nvx
