// The tool's own standard output and standard error, for remote output
// that is shown as it arrives.
#pragma once

#include <string_view>

namespace nvx {

void WriteStdout(std::string_view data);
void WriteStderr(std::string_view data);

}  // namespace nvx
