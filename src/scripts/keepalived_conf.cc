/*
 * Turns the fields of the model into keepalived.conf text by filling string templates through
 * RunTemplate. A dual-stack node goes through two stages: SetSecondaryVip renders the second
 * instance and the sync group into strings on the model, and BuildConf later inserts those strings
 * into the file template. Priority and the script names are copied in the first stage, so they
 * must be set before SetSecondaryVip. The password and SecureMode are read in BuildConf and may
 * change until then.
 */
#include "scripts/keepalived_conf.h"

#include <fmt/format.h>

#include "base/shell.h"
#include "scripts/run_template.h"

namespace nvx {

namespace {

// Stands for the authentication block in the secondary instance until the
// whole file is built, so that both instances get the same block.
constexpr std::string_view kAuthPlaceholder = "{{AUTH}}";

// The health check. Also the whole output of BuildVrrpScript, which is why
// the file template below is assembled from this very text.
constexpr std::string_view kVrrpScriptTemplate =
    "vrrp_script nimvex {\n"
    "\tscript \"{{ServiceCheckTimeoutCommand}} -k {{ServiceCheckTerminationGrace}}s "
    "{{ServiceCheckExecutionTimeout}}s {{VrrpScriptPath}}/{{VrrpScriptName}} "
    "{{VipAddress}} {{Interface}} {{QuotedGateway}} {{PeerIpAddress}} {{MnSingleRun}}\"\n"
    "\tinterval 5\n"
    "\ttimeout {{ServiceCheckSupervisorTimeout}}\n"
    "\tweight 0\n"
    "\tfall 2\n"
    "\trise 1\n"
    "}\n";

// One VRRP instance, without the newline after its closing brace. The
// primary and the secondary instance have the same lines.
constexpr std::string_view kVrrpInstanceTemplate =
    "vrrp_instance {{VrrpInstanceName}} {\n"
    "\tstate BACKUP\n"
    "\tinterface {{Interface}}\n"
    "\tvirtual_router_id {{VirtualRouterId}}\n"
    "\tpriority {{Priority}}\n"
    "\tadvert_int 1\n"
    "\tnopreempt\n"
    "\n"
    "\tunicast_src_ip {{RealServerIp}}\n"
    "\tunicast_peer {\n"
    "\t\t{{PeerIpAddress}}\n"
    "\t}\n"
    "\t{{VrrpAuthentication}}\n"
    "\tvirtual_ipaddress {\n"
    "\t\t{{VipAddress}} dev {{Interface}}\n"
    "\t}\n"
    "\n"
    "\ttrack_script {\n"
    "\t\tnimvex\n"
    "\t}\n"
    "\n"
    "\tnotify_master \"{{VrrpScriptPath}}/{{VrrpNotifierName}} MASTER {{VipAddress}}\"\n"
    "\tnotify_backup \"{{VrrpScriptPath}}/{{VrrpNotifierName}} BACKUP {{VipAddress}}\"\n"
    "\tnotify_fault \"{{VrrpScriptPath}}/{{VrrpNotifierName}} FAULT {{VipAddress}}\"\n"
    "}";

// The leading newline gives one blank line after the secondary instance. The newline after the
// last brace comes from the file template.
constexpr std::string_view kSyncGroupTemplate =
    "\n"
    "vrrp_sync_group nimvex_dual_stack {\n"
    "\tgroup {\n"
    "\t\t{{PrimaryInstanceName}}\n"
    "\t\t{{SecondaryInstanceName}}\n"
    "\t}\n"
    "}";

std::string KeepalivedConfTemplate() {
  std::string t;
  t += "# This file is auto-generated, edit with caution!\n";
  t += "global_defs {\n";
  t += "\tvrrp_garp_master_refresh 60\n";
  t += "\tvrrp_check_unicast_src\n";
  t += "}\n";
  t += "\n";
  t += kVrrpScriptTemplate;
  // The script block already ends in a newline, so these two leave two blank lines before the
  // primary instance.
  t += "\n\n";
  t += kVrrpInstanceTemplate;
  // On a single-family node both values are empty, and the closing brace of the primary instance
  // is followed by two blank lines.
  t += "\n{{SecondaryInstance}}\n{{SyncGroup}}\n";
  return t;
}

std::string SecondaryInstanceTemplate() {
  std::string t = "\n";
  t += kVrrpInstanceTemplate;
  return t;
}

// The text lands after the tab of the template's authentication line, so its leading newline
// leaves a line holding just that tab before the block. Without authentication that tab-only line
// is all that remains.
std::string AuthenticationBlock(const std::string& password) {
  return "\n\tauthentication {\n\t\tauth_type AH\n\t\tauth_pass " + password + "\n\t}\n";
}

// `from` must not be empty. The search resumes behind the inserted text, so a replacement that
// itself contains `from` is not expanded again and the loop ends.
std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Keys must match the placeholder names in the templates. The same set serves the whole file and
// the health check block alone.
TemplateData ConfData(const KeepalivedConf& c) {
  TemplateData d;
  d.set("VrrpInstanceName", c.VrrpInstanceName);
  d.set("VrrpAuthentication", c.VrrpAuthentication);
  d.set("VirtualRouterId", std::to_string(c.VirtualRouterId));
  d.set("VrrpScriptPath", c.VrrpScriptPath);
  d.set("VrrpScriptName", c.VrrpScriptName);
  d.set("VrrpNotifierName", c.VrrpNotifierName);
  d.set("Interface", c.Interface);
  // Quoted so that the service check always receives it as its third
  // argument, also when it is empty.
  d.set("QuotedGateway", ShellQuote(c.Gateway));
  d.set("Priority", std::to_string(c.Priority));
  d.set("PeerIpAddress", c.PeerIpAddress);
  d.set("VipAddress", c.VipAddress);
  d.set("RealServerIp", c.RealServerIp);
  d.set("MnSingleRun", c.MnSingleRun);
  d.set("SecondaryInstance", c.SecondaryInstance);
  d.set("SyncGroup", c.SyncGroup);
  d.set("ServiceCheckTimeoutCommand", c.ServiceCheckTimeoutCommand);
  d.set("ServiceCheckExecutionTimeout", std::to_string(c.ServiceCheckExecutionTimeout));
  d.set("ServiceCheckTerminationGrace", std::to_string(c.ServiceCheckTerminationGrace));
  d.set("ServiceCheckSupervisorTimeout", std::to_string(c.ServiceCheckSupervisorTimeout));
  return d;
}

// Uses the same key names as ConfData because both instances share one template; a placeholder
// added there needs a value in both functions.
TemplateData InstanceData(const VrrpInstanceConf& v) {
  TemplateData d;
  d.set("VrrpInstanceName", v.VrrpInstanceName);
  d.set("VirtualRouterId", std::to_string(v.VirtualRouterId));
  d.set("Interface", v.Interface);
  d.set("Priority", std::to_string(v.Priority));
  d.set("RealServerIp", v.RealServerIp);
  d.set("PeerIpAddress", v.PeerIpAddress);
  d.set("VipAddress", v.VipAddress);
  d.set("VrrpAuthentication", v.VrrpAuthentication);
  d.set("VrrpScriptPath", v.VrrpScriptPath);
  d.set("VrrpScriptName", v.VrrpScriptName);
  d.set("VrrpNotifierName", v.VrrpNotifierName);
  return d;
}

}  // namespace

std::string ServiceCheckLogPath(const std::string& vip) {
  return fmt::format("/var/log/nimvex/nx-vip-{}.log", vip);
}

Status KeepalivedConf::SetSecondaryVip(const std::string& vip, const std::string& own_ip,
                                       const std::string& iface, const std::string& /*gateway*/,
                                       const std::string& peer_ip, int vrid) {
  VrrpInstanceConf v;
  v.VrrpInstanceName = kSecondaryVrrpInstanceName;
  v.VirtualRouterId = vrid;
  v.Interface = iface;
  // Both instances get the same priority, fixed in the rendered text from here on.
  v.Priority = Priority;
  v.RealServerIp = own_ip;
  v.PeerIpAddress = peer_ip;
  v.VipAddress = vip;
  v.VrrpAuthentication = std::string(kAuthPlaceholder);
  v.VrrpScriptPath = VrrpScriptPath;
  v.VrrpScriptName = VrrpScriptName;
  v.VrrpNotifierName = VrrpNotifierName;

  Result<std::string> instance =
      RunTemplate("keepalived-secondary.conf", SecondaryInstanceTemplate(), InstanceData(v));
  if (!instance) return Fail(instance.error());

  TemplateData group;
  // The group names the primary by the constant, so it matches while the model's VrrpInstanceName
  // is also "nimvex".
  group.set("PrimaryInstanceName", std::string(kVrrpInstanceName));
  group.set("SecondaryInstanceName", std::string(kSecondaryVrrpInstanceName));
  Result<std::string> sync = RunTemplate("keepalived-sync-group.conf", kSyncGroupTemplate, group);
  if (!sync) return Fail(sync.error());

  // Stored after both renders have succeeded, so a failure cannot leave an instance without its
  // group. A repeated call replaces the earlier pair.
  SecondaryInstance = std::move(*instance);
  SyncGroup = std::move(*sync);
  return Ok();
}

Result<std::string> KeepalivedConf::BuildConf() {
  // Must come before the copy below, which carries the block into the primary instance.
  VrrpAuthentication = SecureMode ? AuthenticationBlock(VrrpInstanceAuthenticationPass) : "";
  // The placeholder is filled in a copy: the model keeps it, so a second
  // build after SecureMode changed still agrees with the first instance.
  KeepalivedConf filled = *this;
  filled.SecondaryInstance = ReplaceAll(SecondaryInstance, kAuthPlaceholder, VrrpAuthentication);
  return RunTemplate("keepalived.conf", KeepalivedConfTemplate(), ConfData(filled));
}

// Needs no earlier BuildConf, since the block uses neither the authentication nor the secondary
// texts.
Result<std::string> KeepalivedConf::BuildVrrpScript() const {
  return RunTemplate("keepalived-vrrp-script.conf", kVrrpScriptTemplate, ConfData(*this));
}

}  // namespace nvx
