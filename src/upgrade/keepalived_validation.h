// keepalived's own test of a staged keepalived.conf, judged against the
// live one: a candidate may fail the test only in the way the live file
// already fails it.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

// A bash script that runs "keepalived -t -f" on the baseline and then the
// candidate, capturing each run's status and both outputs together. It
// exits 0 when the candidate passes, or fails exactly as the baseline does;
// otherwise it prints the candidate's output on standard error and exits
// with the candidate's status.
std::string keepalivedConfigValidationCommand(const std::string& baseline,
                                              const std::string& candidate);

// Runs that script here, under sudo with pipefail. Error: "keepalived
// config test failed (rc=N): OUTPUT: CAUSE".
Status validateLocalKeepalivedConfig(const std::string& baseline, const std::string& candidate);

}  // namespace nvx
