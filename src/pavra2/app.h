#pragma once

namespace nvx::pavra2 {
// The tool's entry: start-up, dispatch of a subcommand, exit status.
int Main(int argc, char** argv);
}  // namespace nvx::pavra2
