/*
 * Renders the monitor daemon's systemd unit from the string fields of SystemctlScript. BuildScript
 * checks each value, puts it into the template data together with a flag saying whether it is
 * non-empty, and then expands the template. The second address family takes another path:
 * SetSecondary joins its options into ExtraArgs, so it has to be called before BuildScript. The
 * first value refused ends the build with an error, and no partial unit is returned.
 */
#include "scripts/systemctl_script.h"

#include <utility>
#include <vector>

#include "scripts/run_template.h"

namespace nvx {
namespace {

// ExecStart must stay on one line, as a line break would begin a new directive. Gateway, DataLink
// and DBPeerIp are quoted because they have no section around them: an empty gateway still gives
// -gw '' and the next option is not taken as its value. The optional ones keep their leading blank
// inside the section, so it vanishes with them. KillMode=process makes a stop signal the main
// process only, leaving its children running.
constexpr std::string_view kUnit = R"UNIT([Unit]
Description=Nimvex-HA Monitor Service
After=mariadb.service
Before=shutdown.target reboot.target halt.target

[Service]
Type=simple
User=root
ExecStart={{ScriptPath}}/nimvex-hamon -ip {{IpAddress}} -peer {{PeerAddress}} -vip {{VipAddress}} -dev {{Interface}} -gw '{{Gateway}}' -cidr {{Cidr}} -datalink '{{DataLink}}' -dbPeerIp '{{DBPeerIp}}'{{#HasDBVipAddress}} -dbVip {{DBVipAddress}}{{/HasDBVipAddress}}{{#HasExtraArgs}} {{ExtraArgs}}{{/HasExtraArgs}}{{#HasCheckInterval}} -checkInterval {{CheckInterval}}{{/HasCheckInterval}}{{#HasCheckTimeout}} -checkTimeout {{CheckTimeout}}{{/HasCheckTimeout}}{{#HasCheckRetries}} -checkRetries {{CheckRetries}}{{/HasCheckRetries}}{{#HasBaseInterval}} -baseInterval {{BaseInterval}}{{/HasBaseInterval}}{{#HasMaxInterval}} -maxInterval {{MaxInterval}}{{/HasMaxInterval}}{{#HasFlushBinLogInterval}} -flushBinLogInterval {{FlushBinLogInterval}}{{/HasFlushBinLogInterval}}
Restart=on-failure
KillMode=process

[Install]
WantedBy=multi-user.target
)UNIT";

// Addresses, interface names, networks and numbers need none of what
// systemd's command line would interpret.
bool PlainUnitWord(const std::string& value) {
  // Unsigned, so that bytes from 0x80 up do not turn negative and fall under the <= ' ' test,
  // which is meant for blanks, tabs, line breaks and other control characters. An empty value
  // passes.
  for (unsigned char c : value) {
    if (c <= ' ' || c == 0x7f || c == '\'' || c == '"' || c == '\\' || c == '$' || c == '%' ||
        c == ';') {
      return false;
    }
  }
  return true;
}

}  // namespace

void SystemctlScript::SetSecondary(const std::string& own_ip, const std::string& peer_ip,
                                   const std::string& vip, const std::string& interface,
                                   const std::string& gateway, const std::string& cidr) {
  // Replaces the whole of ExtraArgs, so a second call does not add to the first. The quotes keep
  // an empty gateway as an argument of its own.
  ExtraArgs = "-ip6 " + own_ip + " -peer6 " + peer_ip + " -vip6 " + vip + " -dev6 " + interface +
              " -gw6 '" + gateway + "' -cidr6 " + cidr;
}

Result<std::string> SystemctlScript::BuildScript() const {
  // The names must match the template's placeholders, and a new field needs an entry here to be
  // checked and rendered. The pointers refer to this object's members, so nothing is copied until
  // the data is filled.
  const std::vector<std::pair<const char*, const std::string*>> fields = {
      {"ScriptPath", &ScriptPath},
      {"IpAddress", &IpAddress},
      {"PeerAddress", &PeerAddress},
      {"VipAddress", &VipAddress},
      {"Gateway", &Gateway},
      {"DataLink", &DataLink},
      {"Interface", &Interface},
      {"Cidr", &Cidr},
      {"DBPeerIp", &DBPeerIp},
      {"DBVipAddress", &DBVipAddress},
      {"CheckInterval", &CheckInterval},
      {"CheckTimeout", &CheckTimeout},
      {"CheckRetries", &CheckRetries},
      {"BaseInterval", &BaseInterval},
      {"MaxInterval", &MaxInterval},
      {"FlushBinLogInterval", &FlushBinLogInterval},
  };
  // A CheckInterval of "2" sets CheckInterval and a true HasCheckInterval, which renders "
  // -checkInterval 2"; an empty one sets the flag to false and renders nothing.
  TemplateData data;
  for (const auto& [name, value] : fields) {
    if (!PlainUnitWord(*value)) {
      return Failf("{} \"{}\" cannot be written into {}", name, *value, kHaMonitorUnitName);
    }
    data.set(name, *value);
    // An empty text leaves an optional option out.
    data.set(std::string("Has") + name, TemplateData(!value->empty()));
  }
  // Built from checked words by SetSecondary; only its blanks and the
  // gateway's quotes are its own.
  for (char c : ExtraArgs) {
    if (c == '\n' || c == '\\' || c == '$' || c == '%' || c == '"' || c == ';') {
      return Failf("ExtraArgs \"{}\" cannot be written into {}", ExtraArgs, kHaMonitorUnitName);
    }
  }
  // Kept out of the table above because PlainUnitWord would refuse the blanks between its options.
  data.set("ExtraArgs", ExtraArgs);
  data.set("HasExtraArgs", TemplateData(!ExtraArgs.empty()));
  return RunTemplate(kHaMonitorUnitName, kUnit, data);
}

}  // namespace nvx
