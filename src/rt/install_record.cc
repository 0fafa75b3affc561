#include "rt/install_record.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "base/system.h"
#include "rt/json_text.h"
#include "rt/node_info.h"
#include "utils/file_ops.h"
#include "utils/ip_address.h"

namespace nvx {
namespace {

using Json = nlohmann::ordered_json;

// Where a decoded key goes.
struct Field {
  const char* key;
  std::variant<std::string*, int*, bool*, std::optional<HaAddressFamilyRecord>*> target;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(const Json& value, const std::string& path, std::string_view want) {
  std::string got(JsonTypeName(value));
  if (value.is_number()) got += " " + value.dump();
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", got, path, want));
}

MaybeError DecodeInt(const Json& value, const std::string& path, int* out) {
  constexpr int64_t kMin = std::numeric_limits<int>::min();
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMax)) return TypeError(value, path, "int");
    *out = static_cast<int>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < kMin || v > kMax) return TypeError(value, path, "int");
    *out = static_cast<int>(v);
    return std::nullopt;
  }
  return TypeError(value, path, "int");
}

MaybeError DecodeObject(const Json& object, const std::string& prefix,
                        const std::vector<Field>& fields);

MaybeError DecodeFamily(const Json& value, const std::string& path,
                        std::optional<HaAddressFamilyRecord>* out) {
  if (value.is_null()) {
    out->reset();
    return std::nullopt;
  }
  if (!value.is_object()) return TypeError(value, path, "object");
  if (!out->has_value()) out->emplace();
  HaAddressFamilyRecord& f = **out;
  return DecodeObject(value, path + ".",
                      {{"enabled", &f.Enabled},
                       {"virtualIp", &f.VirtualIP},
                       {"nodeIp", &f.NodeIp},
                       {"peerIp", &f.PeerIp},
                       {"gateway", &f.Gateway},
                       {"cidr", &f.Cidr},
                       {"nic", &f.Nic}});
}

MaybeError DecodeValue(const Json& value, const std::string& path, const Field& field) {
  if (auto* family = std::get_if<std::optional<HaAddressFamilyRecord>*>(&field.target)) {
    return DecodeFamily(value, path, *family);
  }
  // A null leaves the value as it was.
  if (value.is_null()) return std::nullopt;
  if (auto* text = std::get_if<std::string*>(&field.target)) {
    if (!value.is_string()) return TypeError(value, path, "string");
    **text = value.get<std::string>();
    return std::nullopt;
  }
  if (auto* number = std::get_if<int*>(&field.target)) return DecodeInt(value, path, *number);
  bool* flag = std::get<bool*>(field.target);
  if (!value.is_boolean()) return TypeError(value, path, "bool");
  *flag = value.get<bool>();
  return std::nullopt;
}

MaybeError DecodeObject(const Json& object, const std::string& prefix,
                        const std::vector<Field>& fields) {
  for (const auto& [key, value] : object.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFold(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;  // unknown keys are ignored
    if (MaybeError e = DecodeValue(value, prefix + match->key, *match)) return e;
  }
  return std::nullopt;
}

Json FamilyJson(const HaAddressFamilyRecord& f) {
  Json j = Json::object();
  j["enabled"] = f.Enabled;
  j["virtualIp"] = f.VirtualIP;
  j["nodeIp"] = f.NodeIp;
  j["peerIp"] = f.PeerIp;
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

// The parser's message without its "[json.exception...] " tag.
std::string ParseErrorText(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    size_t end = text.find("] ");
    if (end != std::string::npos) text = text.substr(end + 2);
  }
  return "invalid JSON: " + text;
}

// Nesting deeper than any record could need. Deeper documents are refused
// before they are parsed: copying such a tree would exhaust the stack.
constexpr int kMaxDepth = 1000;

// What the parser would accept but a record must not hold: NUL bytes
// (which the parser takes for the end of the input) and deep nesting.
MaybeError CheckShape(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return Error(fmt::format("invalid JSON: NUL byte at offset {}", i));
    if (in_string) {
      if (c == '\\') {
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
  NormalizeIPLiterals();
  return WriteFileByCmd(path, ToJson(), 0640);
}

Result<InstallRecord> DecodeInstallRecord(std::string_view json) {
  if (MaybeError e = CheckShape(json)) return Fail(*e);
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(ParseErrorText(e)));
  }
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into the install record", JsonTypeName(doc));
  }
  InstallRecord r;
  r.PeerPort = 22;
  MaybeError e = DecodeObject(doc, "",
                              {{"nodeip", &r.NodeIp},
                               {"peerip", &r.PeerIp},
                               {"peerport", &r.PeerPort},
                               {"dbvip", &r.VirtualIP},
                               {"nic", &r.Nic},
                               {"gw", &r.Gateway},
                               {"datalink", &r.DataLink},
                               {"ipv4", &r.IPv4},
                               {"ipv6", &r.IPv6},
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
                               {"flushBinLogInterval", &r.FlushBinLogInterval}});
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
    record->SetInitialPriority(facts->Priority);
  }
  return record;
}

}  // namespace nvx
