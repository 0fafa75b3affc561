/*
 * Assembles two bash scripts by joining shared helper parts to a fixed body and running the whole
 * text through RunTemplate. The factory functions turn the plain password into a shell literal,
 * while the address fields stay raw until the build quotes them. Both builds start with the
 * account data and return its error before any text is put together.
 */
#include "scripts/mysql_status_script.h"

#include "base/shell.h"
#include "rt/basic_credential.h"
#include "scripts/helper_script_parts.h"
#include "scripts/run_template.h"

namespace nvx {
namespace {

// Callers pass "master" or "slave"; the report is the same for both.
constexpr std::string_view kStatusBody = R"SCRIPT(
SELF_IP={{RealServerIp}}
PEER_IP={{PeerIpAddress}}
VIP={{VipAddress}}
VIP_INTERFACE={{VipInterface}}

owns_vip() {
  if [ -n "$VIP" ] && has_address "$VIP_INTERFACE" "$VIP"; then
    good yes
  else
    bad no
  fi
}

reachable() {
  if [ -z "$1" ]; then
    echo "n/a"
  elif ping -c 1 -w 5 -q "$1" >/dev/null 2>&1; then
    good yes
  else
    bad no
  fi
}

keepalived_state() {
  local state
  state=$(systemctl is-active keepalived 2>/dev/null)
  if [ "$state" = active ]; then
    good "$state"
  else
    bad "$state"
  fi
}

banner="Status report from (Self / Peer) is ($SELF_IP / $PEER_IP)"
good "$banner"
echo
printf '%*s\n' "${#banner}" '' | tr ' ' '='

printf '%32s   %s\n' "Owns virtual address:" "$(owns_vip)"
printf '%32s   %s\n' "Self / Peer reachable:" "$(reachable "$SELF_IP") / $(reachable "$PEER_IP")"
printf '%32s   %s\n' "Keepalived status:" "$(keepalived_state)"
if alive=$(run_mysqladmin ping 2>/dev/null) && [ -n "$alive" ]; then
  printf '%32s   %s\n' "MySQL status:" "$(good "$alive")"
else
  printf '%32s   %s\n' "MySQL status:" "$(bad "not alived")"
fi

status=$(
  run_mysql -e 'show master status\G' 2>/dev/null
  run_mysql -e 'show slave status\G' 2>/dev/null
)
printf '%-32s   %s\n' "$status" ""

exit 0
)SCRIPT";

constexpr std::string_view kFlushBody = R"SCRIPT(
run_mysql -e "FLUSH BINARY LOGS;"
exit 0
)SCRIPT";

}  // namespace

Result<std::string> MysqlStatusScript::BuildScript() const {
  Result<TemplateData> data = HelperScriptAccount(AdmUsername, AdmPasswordShellLiteral);
  if (!data) return Fail(data.error());
  // The body assigns these placeholders without quotes around them, so each value must arrive as a
  // finished shell word. At run time an empty VIP is reported as not owned and an empty address as
  // "n/a".
  data->set("RealServerIp", ShellQuote(RealServerIp));
  data->set("PeerIpAddress", ShellQuote(PeerIpAddress));
  data->set("VipAddress", ShellQuote(VipAddress));
  // The default is applied here and not in the factory, so a directly filled struct with an empty
  // interface gets it too.
  data->set("VipInterface",
            ShellQuote(VipInterface.empty() ? kMysqlStatusDefaultVipInterface : VipInterface));
  std::string text = HelperScriptHead("#!/bin/bash", true);
  text += HelperScriptColours(false);
  text += "\n" + HelperScriptAddressCheck();
  // The body goes last because it calls helpers such as good, bad and has_address as it runs, and
  // a shell function must be defined before its first call.
  text += kStatusBody;
  return RunTemplate(kMysqlStatusScriptName, text, *data);
}

MysqlStatusScript NewMysqlStatusScript(const std::string& peer_ip, const std::string& own_ip,
                                       const std::string& vip, const std::string& interface,
                                       const std::string& user, const std::string& password) {
  // Initialisation is by position: the peer address comes before the node's own, as in the struct.
  // Both are strings, so a swap would still compile.
  return MysqlStatusScript{peer_ip, own_ip, vip, interface, user, PasswordShellLiteral(password)};
}

Result<std::string> MysqlBinLogRefreshScript::BuildScripts() const {
  Result<TemplateData> data = HelperScriptAccount(AdmUsername, AdmPasswordShellLiteral);
  if (!data) return Fail(data.error());
  std::string text = HelperScriptHead("#! /bin/bash", false);
  text += kFlushBody;
  return RunTemplate(kMysqlBinLogRefreshScriptName, text, *data);
}

MysqlBinLogRefreshScript NewMysqlBinLogRefreshScript(const std::string& user,
                                                     const std::string& password) {
  // Expects the plain password; one that is already quoted would be quoted twice.
  return MysqlBinLogRefreshScript{user, PasswordShellLiteral(password)};
}

}  // namespace nvx
