/*
 * Fills a model with the paths, time limits and credentials of the health check and renders it
 * into the script's text. NewServiceCheckCtx sets the values, a caller may then change fields, and
 * BuildConf reads them without changing the model. Quoting happens at two points: the password
 * becomes a shell literal when the model is filled, the other text fields when it is rendered.
 */
#include "scripts/service_check.h"

#include <string>

#include "base/paths.h"
#include "base/shell.h"
#include "scripts/helper_script_parts.h"
#include "scripts/run_template.h"
#include "scripts/service_check_template.h"

namespace nvx {

ServiceCheckCtx NewServiceCheckCtx(const std::string& log_path, const BasicCredential& credential) {
  ServiceCheckCtx ctx;
  ctx.VrrpScriptPath = paths::kToolBinDir;
  ctx.VrrpNotifierName = "nx-keepalived-notify";
  ctx.AdmUsername = credential.Username;
  ctx.AdmPasswordShellLiteral = PasswordShellLiteral(credential.Password);
  ctx.VrrpLogPath = log_path;
  ctx.TimeoutCommand = "/usr/bin/timeout";
  ctx.NetworkProbeTimeout = 2;
  ctx.DatabaseCommandTimeout = 3;
  ctx.ServiceCommandTimeout = 5;
  ctx.CommandKillGrace = 1;
  return ctx;
}

Result<std::string> ServiceCheckCtx::BuildConf() const {
  // Every text goes into the script as one shell word; the password is
  // already a literal.
  TemplateData data;
  data.set("VrrpScriptPath", ShellQuote(VrrpScriptPath));
  data.set("VrrpNotifierName", ShellQuote(VrrpNotifierName));
  data.set("AdmUsername", ShellQuote(AdmUsername));
  // Not passed through ShellQuote: a second quoting would make the literal's own quotes part of
  // the password.
  data.set("AdmPasswordShellLiteral", AdmPasswordShellLiteral);
  data.set("VrrpLogPath", ShellQuote(VrrpLogPath));
  data.set("TimeoutCommand", ShellQuote(TimeoutCommand));
  data.set("NetworkProbeTimeout", std::to_string(NetworkProbeTimeout));
  data.set("DatabaseCommandTimeout", std::to_string(DatabaseCommandTimeout));
  data.set("ServiceCommandTimeout", std::to_string(ServiceCommandTimeout));
  data.set("CommandKillGrace", std::to_string(CommandKillGrace));
  data.set("ToolPath", ShellQuote(paths::kInstalledTool));
  data.set("DbsyncLockPath", ShellQuote(paths::kDbsyncLock));
  data.set("AddressCheck", HelperScriptAddressCheck());
  SetDbClientFields(data);
  return RunTemplate("service-check", ServiceCheckTemplate(), data);
}

}  // namespace nvx
