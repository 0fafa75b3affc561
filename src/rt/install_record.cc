/*
 * Converts a node's HA configuration between a struct and JSON text, and reads and writes the file
 * that holds it. Reading passes the text through a shape check, the parser and a table of keys,
 * then normalises the addresses and, where the router id is unset, asks keepalived's configuration
 * for it. Writing normalises first and then builds the text. Key names stand in both the decoding
 * tables and the encoding functions, so a key added on one side alone is lost when a record is
 * read and written back.
 */
#include "rt/install_record.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/system.h"
#include "rt/json_text.h"
#include "rt/node_info.h"
#include "utils/file_ops.h"
#include "utils/ip_address.h"

namespace nvx {
namespace {

using Json = nlohmann::ordered_json;

// The keys of an address family's section.
std::vector<JsonField> FamilyFields(HaAddressFamilyRecord& f) {
  // The entries point into f, so the table is valid only while f stays in place; JsonSection
  // builds it after the optional has been given a value.
  return {{"enabled", &f.Enabled},
          {"virtualIp", &f.VirtualIP},
          {"nodeIp", &f.NodeIp},
          {"peerIp", &f.PeerIp},
          {"gateway", &f.Gateway},
          {"cidr", &f.Cidr},
          {"nic", &f.Nic}};
}

Json FamilyJson(const HaAddressFamilyRecord& f) {
  Json j = Json::object();
  j["enabled"] = f.Enabled;
  j["virtualIp"] = f.VirtualIP;
  j["nodeIp"] = f.NodeIp;
  j["peerIp"] = f.PeerIp;
  // Leaving out an empty text loses nothing: decoding starts from an empty string, so a missing
  // key reads back the same.
  if (!f.Gateway.empty()) j["gateway"] = f.Gateway;
  if (!f.Cidr.empty()) j["cidr"] = f.Cidr;
  if (!f.Nic.empty()) j["nic"] = f.Nic;
  return j;
}

void NormalizeFamily(std::optional<HaAddressFamilyRecord>& f) {
  if (!f) return;
  f->VirtualIP = NormalizeIPLiteral(f->VirtualIP);
  f->NodeIp = NormalizeIPLiteral(f->NodeIp);
  f->PeerIp = NormalizeIPLiteral(f->PeerIp);
  f->Gateway = NormalizeIPLiteral(f->Gateway);
}

// Nesting deeper than any record could need. Deeper documents are refused
// before they are parsed: copying such a tree would exhaust the stack.
constexpr int kMaxDepth = 1000;

// What the parser would accept but a record must not hold: NUL bytes
// (which the parser takes for the end of the input) and deep nesting.
MaybeError CheckShape(std::string_view text) {
  // Tracks just strings and depth and leaves grammar to the parser. A stray closer may take the
  // depth below zero, but the parser refuses such text at that closer.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return Error(fmt::format("invalid JSON: NUL byte at offset {}", i));
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string. The check at the
        // top of the loop misses that character, hence the separate NUL test here.
        ++i;
        if (i < text.size() && text[i] == '\0') {
          return Error(fmt::format("invalid JSON: NUL byte at offset {}", i));
        }
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Error("invalid JSON: exceeded max depth");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

void InstallRecord::NormalizeIPLiterals() {
  NodeIp = NormalizeIPLiteral(NodeIp);
  PeerIp = NormalizeIPLiteral(PeerIp);
  VirtualIP = NormalizeIPLiteral(VirtualIP);
  Gateway = NormalizeIPLiteral(Gateway);
  NormalizeFamily(IPv4);
  NormalizeFamily(IPv6);
}

std::string InstallRecord::ToJson() const {
  // The ordered type keeps keys in the order they are first assigned, so the order of the
  // statements below is the order in the file.
  Json j = Json::object();
  j["nodeip"] = NodeIp;
  j["peerip"] = PeerIp;
  j["peerport"] = PeerPort;
  j["dbvip"] = VirtualIP;
  j["nic"] = Nic;
  j["gw"] = Gateway;
  j["datalink"] = DataLink;
  if (IPv4) j["ipv4"] = FamilyJson(*IPv4);
  if (IPv6) j["ipv6"] = FamilyJson(*IPv6);
  j["vrid"] = Vrid;
  if (!Cidr.empty()) j["dbnetwork"] = Cidr;
  if (!Repo.empty()) j["repo"] = Repo;
  j["execUser"] = ExecUser;
  j["version"] = Version;
  j["checkInterval"] = CheckInterval;
  j["checkTimeout"] = CheckTimeout;
  j["checkRetries"] = CheckRetries;
  j["baseInterval"] = BaseInterval;
  j["maxInterval"] = MaxInterval;
  j["flushBinLogInterval"] = FlushBinLogInterval;
  return MarshalIndent(j);
}

Status InstallRecord::Persist(const std::string& path) {
  // This changes the record itself, so the caller sees the bare addresses afterwards even when the
  // write fails.
  NormalizeIPLiterals();
  return WriteFileByCmd(path, ToJson(), 0640);
}

Result<InstallRecord> DecodeInstallRecord(std::string_view json) {
  if (MaybeError e = CheckShape(json)) return Fail(*e);
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JsonParseError(e));
  }
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into the install record", JsonTypeName(doc));
  }
  InstallRecord r;
  // Set before decoding, so that a missing and a null peerport both leave it standing; the
  // struct's own default is 0.
  r.PeerPort = 22;
  MaybeError e =
      DecodeJsonObject(doc, "",
                       {{"nodeip", &r.NodeIp},
                        {"peerip", &r.PeerIp},
                        {"peerport", &r.PeerPort},
                        {"dbvip", &r.VirtualIP},
                        {"nic", &r.Nic},
                        {"gw", &r.Gateway},
                        {"datalink", &r.DataLink},
                        {"ipv4", JsonSection(&r.IPv4, FamilyFields, JsonUnknownKeys::kIgnore)},
                        {"ipv6", JsonSection(&r.IPv6, FamilyFields, JsonUnknownKeys::kIgnore)},
                        {"vrid", &r.Vrid},
                        {"dbnetwork", &r.Cidr},
                        {"repo", &r.Repo},
                        {"execUser", &r.ExecUser},
                        {"version", &r.Version},
                        {"checkInterval", &r.CheckInterval},
                        {"checkTimeout", &r.CheckTimeout},
                        {"checkRetries", &r.CheckRetries},
                        {"baseInterval", &r.BaseInterval},
                        {"maxInterval", &r.MaxInterval},
                        {"flushBinLogInterval", &r.FlushBinLogInterval}},
                       JsonUnknownKeys::kIgnore);
  // Some fields may already be filled when an error comes, but r is dropped here and the caller
  // gets no half-read record.
  if (e) return Fail(*e);
  return r;
}

Result<InstallRecord> GetInstallRecord(const std::string& path) {
  Result<std::string> data = sys().fs->ReadFile(path);
  if (!data) return Fail(data.error());
  Result<InstallRecord> record = DecodeInstallRecord(*data);
  if (!record) return record;
  record->NormalizeIPLiterals();
  if (record->Vrid < 1) {
    // Records written before the router id was stored: keepalived.conf has
    // it. Only the keepalived facts are read, as asking the installed tool
    // for the execution user would read this record again.
    Result<NodeInfo> facts = GetKeepalivedNodeFacts();
    if (!facts) return Fail(facts.error());
    record->Vrid = facts->Vrid;
    // The priority lives in memory only. Once this record is persisted it carries the vrid, so its
    // next read skips this branch and reports an initial priority of 0.
    record->SetInitialPriority(facts->Priority);
  }
  return record;
}

}  // namespace nvx
