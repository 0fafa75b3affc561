/*
 * Gathers what is known about the local HA node from two sources: the text of the keepalived
 * configuration, searched by substring, and the record printed by the installed tool, filtered
 * through awk. The parser works on text alone, so it can run without a system, while the functions
 * that reach outside first check that the tool is installed. Failures travel back as Results, and
 * the first one ends the read.
 */
#include "rt/node_info.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/journal.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/shell.h"
#include "base/system.h"
#include "utils/command.h"
#include "utils/file_ops.h"

namespace nvx {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The result is a view into the caller's buffer, so it must not outlive that buffer. Blank input
// gives an empty view; without the npos check, substr would throw.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// The key as an awk regular expression that matches it literally.
std::string AwkRegexLiteral(std::string_view key) {
  std::string out;
  for (char c : key) {
    // The slash is in the set because the pattern is written between slashes. A key a'b/c.d
    // becomes a'b\/c\.d; the single quote is left to ShellQuote, which works on the finished
    // program.
    if (std::string_view("\\^$.[]|()*+?{}/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A decimal integer with an optional sign, as the facts are written.
Result<int> Atoi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The sign is already stripped, so "+-5" fails here. The check covers the whole text because
  // from_chars would stop at the dot of "1.5" and report 1.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Failf("parsing {}: invalid syntax", Quote(text));
  }
  long long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With a 32-bit int the limit is 2147483647, or 2147483648 after a minus, so -2147483648 still
  // passes. The negation below happens in long long and cannot overflow.
  if (ec != std::errc() || value > std::numeric_limits<int>::max() + (negative ? 1LL : 0LL)) {
    return Failf("parsing {}: value out of range", Quote(text));
  }
  return static_cast<int>(negative ? -value : value);
}

// The service check's arguments are the VIP, the interface, the gateway in
// single quotes, the peer address and the single-run marker.
Result<std::string> GatewayArgument(const std::string& arguments) {
  std::vector<std::string_view> words;
  std::string_view rest = arguments;
  while (!rest.empty()) {
    size_t begin = rest.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    size_t end = rest.find_first_of(kSpace);
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // The gateway is the third word, so a shorter command is an error, whereas '' in that place is a
  // valid, empty gateway.
  if (words.size() < 3) return Failf("unexpected: {}", arguments);
  std::string_view gateway = words[2];
  while (!gateway.empty() && gateway.front() == '\'') gateway.remove_prefix(1);
  while (!gateway.empty() && gateway.back() == '\'') gateway.remove_suffix(1);
  return std::string(gateway);
}

Result<NodeInfo> ReadKeepalivedFacts() {
  Result<std::string> conf = ReadFileByCmd(paths::kKeepalivedConf);
  if (!conf) return Fail(conf.error());
  return ParseKeepalivedFacts(*conf);
}

}  // namespace

Result<std::string> FindOccurrence(std::string_view text, std::string_view key,
                                   std::string_view start, std::string_view end) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return Failf("'{}' not found", key);
  // The search resumes behind the key's own characters, and the end is sought behind the start. In
  // "a x=1; key x= 2 ;x=3;" with "=" and ";" the result is "2".
  at = text.find(start, at + key.size());
  if (at == std::string_view::npos) return Failf("'{}' not found", start);
  at += start.size();
  size_t stop = text.find(end, at);
  if (stop == std::string_view::npos) return Failf("'{}' not found", end);
  return std::string(TrimSpace(text.substr(at, stop - at)));
}

// The order of the lookups decides which fact an error names when several are missing: empty text
// reports the vip.
Result<NodeInfo> ParseKeepalivedFacts(std::string_view conf) {
  NodeInfo info;

  Result<std::string> vip = FindOccurrence(conf, "virtual_ipaddress", "{", "}");
  if (!vip) return Fail(Error::Wrap("find vip", vip.error()));
  info.VirtualIp = vip->substr(0, vip->find_first_of(kSpace));

  Result<std::string> local = FindOccurrence(conf, "unicast_src_ip", " ", "\n");
  if (!local) return Fail(Error::Wrap("find local ip", local.error()));
  info.LocalIp = *local;

  Result<std::string> peer = FindOccurrence(conf, "unicast_peer", "{", "}");
  if (!peer) return Fail(Error::Wrap("find peer ip", peer.error()));
  info.PeerIp = *peer;

  Result<std::string> nic = FindOccurrence(conf, "interface", " ", "\n");
  if (!nic) return Fail(Error::Wrap("find vrrp interface", nic.error()));
  info.Nic = *nic;

  // Atoi runs only if the text was found, and both kinds of failure get the same "find vrid"
  // prefix.
  Result<int> vrid = FindOccurrence(conf, "virtual_router_id", " ", "\n").and_then(Atoi);
  if (!vrid) return Fail(Error::Wrap("find vrid", vrid.error()));
  info.Vrid = *vrid;

  Result<int> priority = FindOccurrence(conf, "priority", " ", "\n").and_then(Atoi);
  if (!priority) return Fail(Error::Wrap("find priority", priority.error()));
  info.Priority = *priority;

  Result<std::string> gateway =
      FindOccurrence(conf, "pavra2-service-check", " ", "\"").and_then(GatewayArgument);
  if (!gateway) return Fail(Error::Wrap("find gateway", gateway.error()));
  info.Gateway = *gateway;

  return info;
}

Result<std::string> GetPavra2ConfigValue(std::string_view key) {
  for (char c : key) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative and count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Failf("invalid configuration key {}", Quote(key));
    }
  }
  // Every line of the printed record that holds the key gives its value
  // without quotes and commas.
  std::string program = "/" + AwkRegexLiteral(key) + "/ {gsub(/[\",]/, \"\", $2); print $2}";
  Result<std::string> run = PipelineOutputWithSudo(
      fmt::format("{} show-config | awk -F{} {}", paths::kInstalledTool, ShellQuote(": "),
                  ShellQuote(program)));
  if (!run) {
    JournalInfo(fmt::format("pavra2 configuration [{}] not read: {}\n", key, run.error()));
    return run;
  }
  // A key that matches no line leaves the output empty, which is a success with an empty value,
  // not an error.
  std::string value(TrimSpace(*run));
  JournalInfo(fmt::format("pavra2 configuration [{}]:{}\n", key, value));
  return value;
}

Result<NodeInfo> GetKeepalivedNodeFacts() {
  if (!sys().fs->Exists(paths::kInstalledTool)) return Failf("HA environment not deployed");
  return ReadKeepalivedFacts();
}

Result<NodeInfo> GetNodeInfo() {
  if (!sys().fs->Exists(paths::kInstalledTool)) return Failf("HA environment not deployed");
  // The tool is asked first, so when it fails the keepalived configuration is not read at all.
  Result<std::string> user = GetPavra2ConfigValue("execUser");
  if (!user) return Fail(user.error());
  Result<NodeInfo> info = ReadKeepalivedFacts();
  if (!info) return info;
  info->ExecUser = *user;
  return info;
}

}  // namespace nvx
