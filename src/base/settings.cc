/*
 * Looks up each setting in the environment on every call and falls back to a built-in default.
 */
#include "base/settings.h"

#include <cstdlib>

namespace nvx::settings {
namespace {

std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable set to an empty text counts as unset.
  return (value != nullptr && *value != '\0') ? value : fallback;
}

}  // namespace

std::string DefaultDbRootPassword() {
  return FromEnvironment("NIMVEX_DEFAULT_DB_ROOT_PASSWORD", "tarvo.kiln.gobemirdex");
}

std::string SampleSshPassword() { return FromEnvironment("PAVRA2_SAMPLE_SSH_PASSWORD", "drulvine"); }

}  // namespace nvx::settings
