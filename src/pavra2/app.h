// The tool's entry: start-up, dispatch of a subcommand, exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pavra2/command.h"

namespace nvx::pavra2 {

int Main(int argc, char** argv);

// The whole run for the words of a command line (argv[0] first): sets TERM
// when it is unset or empty, reads the global options, dispatches the
// subcommand and returns the exit status. Fills opt.program; without
// opt.tasks the handler gets a task display without spinner on opt.err.
int Run(const std::vector<std::string>& argv, GlobalOpt& opt);

// The last element of the path the tool was started by: trailing slashes
// removed, "." for an empty path, "/" for slashes only.
std::string ProgramName(std::string_view path);

}  // namespace nvx::pavra2
