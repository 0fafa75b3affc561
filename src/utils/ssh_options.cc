/*
 * Builds the ssh options from the header's constants, as separate words or one line.
 */
#include "utils/ssh_options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nvx {

std::vector<std::string> SshBatchOptions() {
  return {"-o", "BatchMode=yes",
          "-o", fmt::format("ConnectTimeout={}", kSshConnectTimeoutSeconds),
          "-o", fmt::format("ServerAliveInterval={}", kSshServerAliveIntervalSeconds),
          "-o", fmt::format("ServerAliveCountMax={}", kSshServerAliveCountMax)};
}

// The words hold no blanks or shell characters, so joining them needs no quoting.
std::string SshBatchOptionsText() { return fmt::format("{}", fmt::join(SshBatchOptions(), " ")); }

}  // namespace nvx
