/*
 * Generates the bash script that prints one node's HA status. NewHaStatusScript() fills in the
 * main address family and the account, the setters add a peer port and a second family, and
 * BuildScript() turns all of it into template data and renders it. The finished script only
 * reports: it ends with exit 0 whatever its checks found, so callers must read its lines.
 */
#include "scripts/ha_status_script.h"

#include "base/shell.h"
#include "scripts/helper_script_parts.h"
#include "scripts/run_template.h"

namespace nvx {
namespace {

// The placeholders stand without quotes because BuildScript() fills them with words already quoted
// for the shell; quotes added here would become part of the value or break it. has_address, good,
// bad, run_mysql, run_mysqladmin and the colour variables are not defined in this text, so it
// works only behind the helper parts that BuildScript() puts in front.
constexpr std::string_view kBody = R"SCRIPT(
SELF_IP={{RealServerIp}}
INTERFACE={{Interface}}
GATEWAY={{Gateway}}
VIP={{VipAddress}}
PEER_IP={{PeerIpAddress}}
PEER_PORT={{PeerPort}}
{{#HasSecondary}}
SECONDARY_NAME={{SecondaryName}}
SECONDARY_SELF_IP={{SecondaryRealServerIp}}
SECONDARY_INTERFACE={{SecondaryInterface}}
SECONDARY_GATEWAY={{SecondaryGateway}}
SECONDARY_VIP={{SecondaryVipAddress}}
SECONDARY_PEER_IP={{SecondaryPeerIpAddress}}
SECONDARY_PEER_PORT={{SecondaryPeerPort}}
{{/HasSecondary}}

# "yes" when the interface carries the address. Never coloured: callers
# test the last word of the line.
owns_vip() {
  if [ -n "$2" ] && has_address "$1" "$2"; then
    echo yes
  else
    echo no
  fi
}

# One quiet ping with a 5-second deadline; "n/a" without a target.
reachable() {
  if [ -z "$1" ]; then
    echo "n/a"
  elif ping -c 1 -w 5 -q "$1" >/dev/null 2>&1; then
    good yes
  else
    bad no
  fi
}

# Connects to host $1 on TCP port $2 within 5 seconds.
tcp_connect() {
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  timeout 5 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$1" "$2" >/dev/null 2>&1
}

# The peer answers on its SSH port; without a port, to a ping.
peer_reachable() {
  if [ -z "$2" ] || [ "$2" = 0 ]; then
    reachable "$1"
  elif [ -z "$1" ]; then
    echo "n/a"
  elif tcp_connect "$1" "$2"; then
    good yes
  else
    bad no
  fi
}

# Arguments: interface, gateway, own address, VIP, peer address, peer port.
family_report() {
  printf '%-32s %s\n' "Owns virtual address:" "$(owns_vip "$1" "$4")"
  printf '%-32s %s\n' "Self $3 reachable:" "$(reachable "$3")"
  printf '%-32s %s\n' "Gateway $2 reachable:" "$(reachable "$2")"
  printf '%-32s %s\n' "VIP $4 reachable:" "$(reachable "$4")"
  printf '%-32s %s\n' "Peer $5 reachable:" "$(peer_reachable "$5" "$6")"
}

# The unit's state word; with colours, anything but active, inactive and
# failed shows as unknown.
service_state() {
  local state
  state=$(systemctl is-active "$1" 2>/dev/null)
  if [ -z "$GREEN" ]; then
    printf '%s' "$state"
    return
  fi
  case "$state" in
    active) good active ;;
    inactive | failed) bad "$state" ;;
    *) printf '%s' "${YELLOW}unknown${RESET}" ;;
  esac
}

banner="Status report from $SELF_IP"
echo "$banner"
printf '%*s\n' "${#banner}" '' | tr ' ' '='

family_report "$INTERFACE" "$GATEWAY" "$SELF_IP" "$VIP" "$PEER_IP" "$PEER_PORT"
{{#HasSecondary}}

echo
echo "$SECONDARY_NAME Status:"
echo "-------------"
family_report "$SECONDARY_INTERFACE" "$SECONDARY_GATEWAY" "$SECONDARY_SELF_IP" \
  "$SECONDARY_VIP" "$SECONDARY_PEER_IP" "$SECONDARY_PEER_PORT"
{{/HasSecondary}}

printf '%-32s %s\n' "Keepalived status:" "$(service_state keepalived)"
printf '%-32s %s\n' "Nimvex HA Monitor:" "$(service_state nimvex-ha)"

if alive=$(run_mysqladmin ping 2>/dev/null) && [ -n "$alive" ]; then
  printf '%-32s %s\n' "MySQL status:" "$(good "$alive")"
else
  printf '%-32s %s\n' "MySQL status:" "$(bad "not alive")"
fi

timeout 5 nimvex-ctl status 2>/dev/null | grep -E '^(MN|UI)'

echo
echo "Slave Status:"
echo "-------------"
run_mysql -e 'show slave status \G' 2>/dev/null | grep -iE 'Running|Error|Behind'

exit 0
)SCRIPT";

}  // namespace

// Zero and negative ports are ignored and leave the present value in place.
void HaStatusScript::SetPeerPort(int port) {
  if (port > 0) PeerPort = port;
}

void HaStatusScript::SetSecondary(const std::string& name, const std::string& interface,
                                  const std::string& gateway, const std::string& peer_ip,
                                  const std::string& vip, const std::string& own_ip,
                                  int peer_port) {
  // Unlike SetPeerPort(), replaces a port below 1 by SSH's 22: 0 becomes 22, 2222 stays. The
  // second family's peer is therefore tested by a TCP connection and not by the ping that the
  // script uses for port 0.
  int port = peer_port < 1 ? 22 : peer_port;
  // The initializer goes by position, and the port comes fifth here although it is the last
  // parameter. Most neighbours are strings, so a swapped pair would still compile.
  Secondary = HaStatusFamily{name, interface, gateway, peer_ip, port, vip, own_ip};
}

Result<std::string> HaStatusScript::BuildScript() const {
  Result<TemplateData> data = HelperScriptAccount(AdmUsername, AdmPasswordShellLiteral);
  if (!data) return Fail(data.error());
  // Every address goes into the script as one shell word.
  data->set("RealServerIp", ShellQuote(RealServerIp));
  data->set("Interface", ShellQuote(Interface));
  data->set("Gateway", ShellQuote(Gateway));
  data->set("VipAddress", ShellQuote(VipAddress));
  data->set("PeerIpAddress", ShellQuote(PeerIpAddress));
  // A number from std::to_string needs no quoting.
  data->set("PeerPort", std::to_string(PeerPort));
  data->set("HasSecondary", TemplateData(Secondary.has_value()));
  // Without a second family these keys stay unset; HasSecondary is false then, and the sections
  // that use them drop out of the script.
  if (Secondary) {
    data->set("SecondaryName", ShellQuote(Secondary->Name));
    data->set("SecondaryRealServerIp", ShellQuote(Secondary->RealServerIp));
    data->set("SecondaryInterface", ShellQuote(Secondary->Interface));
    data->set("SecondaryGateway", ShellQuote(Secondary->Gateway));
    data->set("SecondaryVipAddress", ShellQuote(Secondary->VipAddress));
    data->set("SecondaryPeerIpAddress", ShellQuote(Secondary->PeerIpAddress));
    data->set("SecondaryPeerPort", std::to_string(Secondary->PeerPort));
  }
  // The head has to come first because it carries the interpreter line, and the helpers must
  // precede the body, which calls them while it runs. The joined text is rendered in one pass.
  std::string text = HelperScriptHead("#!/bin/bash", true);
  text += HelperScriptColours(true);
  text += "\n" + HelperScriptAddressCheck();
  text += kBody;
  return RunTemplate(kHaStatusScriptName, text, *data);
}

// All address parameters are strings, so their order is not checked by the compiler: the peer's
// address comes third, the node's own last.
HaStatusScript NewHaStatusScript(const std::string& interface, const std::string& gateway,
                                 const std::string& peer_ip, const std::string& vip,
                                 const BasicCredential& credential, const std::string& own_ip) {
  HaStatusScript script;
  script.Interface = interface;
  script.Gateway = gateway;
  script.PeerIpAddress = peer_ip;
  script.VipAddress = vip;
  script.RealServerIp = own_ip;
  script.AdmUsername = credential.Username;
  // Stored as a finished shell literal, which is why BuildScript() hands it on without
  // ShellQuote(); quoting it again would change the password.
  script.AdmPasswordShellLiteral = PasswordShellLiteral(credential.Password);
  return script;
}

}  // namespace nvx
