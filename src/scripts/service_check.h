// The health check that keepalived runs every 5 seconds: the script
// "pavra2-service-check", rendered from this model.
#pragma once

#include <string>

#include "base/error.h"
#include "rt/basic_credential.h"

namespace nvx {

struct ServiceCheckCtx {
  std::string VrrpScriptPath;
  std::string VrrpNotifierName;
  std::string AdmUsername;
  std::string AdmPasswordShellLiteral;
  std::string VrrpLogPath;
  std::string TimeoutCommand;
  int NetworkProbeTimeout = 0;
  int DatabaseCommandTimeout = 0;
  int ServiceCommandTimeout = 0;
  int CommandKillGrace = 0;

  // The script text (template "service-check").
  Result<std::string> BuildConf() const;
};

ServiceCheckCtx NewServiceCheckCtx(const std::string& log_path, const BasicCredential& credential);

}  // namespace nvx
