// The tool's own standard output and standard error, for remote output
// that is shown as it arrives.
//
// Both go through the same streams as everything else the tool prints
// (std::cout, and std::cerr, which empties std::cout before it writes), so
// a label printed before a value or a remote command's output always comes
// out first, on a terminal and on a pipe alike.
#pragma once

#include <string_view>

namespace nvx {

// Written to std::cout and flushed: shown at once.
void WriteStdout(std::string_view data);
// Written to std::cerr.
void WriteStderr(std::string_view data);

}  // namespace nvx
