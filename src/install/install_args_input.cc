#include "install/install_args_input.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>
#include <vector>

#include "peer/ssh_address.h"
#include "rt/json_text.h"

namespace nvx {
namespace {

using Json = nlohmann::ordered_json;

// Where a decoded key goes.
struct Field {
  const char* key;
  std::variant<std::string*, int*, bool*, std::optional<VisibleHaAddressFamily>*,
               std::optional<VisibleDBReplication>*>
      target;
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

struct Decoder {
  bool strict;

  MaybeError Object(const Json& object, const std::string& prefix,
                    const std::vector<Field>& fields) const {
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
      if (match == nullptr) {
        if (strict) return Error(fmt::format("json: unknown field \"{}\"", key));
        continue;
      }
      if (MaybeError e = Value(value, prefix + match->key, *match)) return e;
    }
    return std::nullopt;
  }

  MaybeError Family(const Json& value, const std::string& path,
                    std::optional<VisibleHaAddressFamily>* out) const {
    if (value.is_null()) {
      out->reset();
      return std::nullopt;
    }
    if (!value.is_object()) return TypeError(value, path, "object");
    if (!out->has_value()) out->emplace();
    VisibleHaAddressFamily& f = **out;
    return Object(value, path + ".",
                  {{"enabled", &f.Enabled},
                   {"gateway", &f.Gateway},
                   {"virtualIp", &f.VirtualIP},
                   {"myIp", &f.MyIp},
                   {"peerIp", &f.PeerIp},
                   {"cidr", &f.Cidr},
                   {"interface", &f.Interface}});
  }

  MaybeError Replication(const Json& value, const std::string& path,
                         std::optional<VisibleDBReplication>* out) const {
    if (value.is_null()) {
      out->reset();
      return std::nullopt;
    }
    if (!value.is_object()) return TypeError(value, path, "object");
    if (!out->has_value()) out->emplace();
    return Object(value, path + ".", {{"datalink", &(*out)->DataLink}});
  }

  MaybeError Value(const Json& value, const std::string& path, const Field& field) const {
    if (auto* family = std::get_if<std::optional<VisibleHaAddressFamily>*>(&field.target)) {
      return Family(value, path, *family);
    }
    if (auto* repl = std::get_if<std::optional<VisibleDBReplication>*>(&field.target)) {
      return Replication(value, path, *repl);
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

  MaybeError Top(const Json& doc, VisibleInstallArgs& t) const {
    if (!doc.is_object()) {
      return Error(fmt::format("json: cannot unmarshal {} into the install arguments",
                               JsonTypeName(doc)));
    }
    return Object(doc, "",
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
                   {"ipv4", &t.IPv4},
                   {"ipv6", &t.IPv6},
                   {"dbReplication", &t.DBReplication}});
  }
};

// The parser's message without its "[json.exception...] " tag.
Error ParseError(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    size_t end = text.find("] ");
    if (end != std::string::npos) text = text.substr(end + 2);
  }
  return Error("invalid JSON: " + text);
}

// The first JSON value of `text` and the offset just after it.
Result<std::pair<Json, size_t>> ParseFirstValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  Json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParseError(e));
  }
  std::streampos pos = in.tellg();
  size_t end = pos < 0 ? text.size() : static_cast<size_t>(pos);
  return std::make_pair(std::move(doc), end);
}

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Status decodeVisibleInstallArgs(std::string_view bytes, VisibleInstallArgs& target) {
  Result<std::pair<Json, size_t>> first = ParseFirstValue(bytes);
  if (!first) return Fail(first.error());
  if (MaybeError e = Decoder{true}.Top(first->first, target)) return Fail(*e);
  std::string_view rest = bytes.substr(first->second);
  while (!rest.empty() && IsJsonBlank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return Ok();
  Result<std::pair<Json, size_t>> second = ParseFirstValue(rest);
  if (!second) return Fail(second.error());
  return Failf("multiple JSON values are not supported");
}

Status decodeVisibleInstallArgsLenient(std::string_view bytes, VisibleInstallArgs& target) {
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParseError(e));
  }
  if (MaybeError e = Decoder{false}.Top(doc, target)) return Fail(*e);
  return Ok();
}

namespace {

Json FamilyJson(const VisibleHaAddressFamily& f) {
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
  f.Nic = nic;
  return f;
}

}  // namespace

Status buildInstallArgs(const VisibleInstallArgs& in, InstallArgs& target) {
  // 1. The sections' interfaces.
  if (in.IPv4 || in.IPv6) {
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
  target.slavePort = in.PeerSshPort == 0 ? kDefaultSshPort : in.PeerSshPort;

  // 3. The replication link.
  if (in.DBReplication) target.DataLink = in.DBReplication->DataLink;

  // 4. Families.
  if (in.IPv4 || in.IPv6) {
    target.IPv4 = FamilyFromSection(in.IPv4, in.Interface);
    target.IPv6 = FamilyFromSection(in.IPv6, in.Interface);
  } else if (!in.VirtualIP.empty()) {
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
  std::string host = in.PeerSshHost;
  if (host.empty()) {
    if (target.IPv4) {
      host = target.IPv4->PeerIp;
    } else if (target.IPv6) {
      host = target.IPv6->PeerIp;
    }
  }
  target.Slave = fmt::format("{}:{}@{}", in.PeerSshUser, in.PeerSshPass,
                             FormatSshAddress(host, target.slavePort));
  return Ok();
}

}  // namespace nvx
