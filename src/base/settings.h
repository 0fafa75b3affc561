// Values an operator may override without a rebuild. Each has a default
// and an environment variable that replaces it.
#pragma once

#include <string>

namespace nvx::settings {

// The database root password that the privilege repair tries and that the
// sample configuration shows. Environment: NIMVEX_DEFAULT_DB_ROOT_PASSWORD.
std::string DefaultDbRootPassword();

// The placeholder shown for the peer's SSH password in the sample
// configuration. Environment: PAVRA2_SAMPLE_SSH_PASSWORD.
std::string SampleSshPassword();

}  // namespace nvx::settings
