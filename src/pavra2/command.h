// The tool's subcommands: what every handler is given, the command table
// and the main usage text.
#pragma once

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "banner/task_runner.h"
#include "base/error.h"

namespace nvx::pavra2 {

// What every handler is given. The tool has no global options other than
// help; this carries the program's name for usage texts, the two output
// streams and the one task display of the run.
struct GlobalOpt {
  std::string program = "pavra2";
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  banner::TaskRunner* tasks = nullptr;
};

// A handler gets the words after its subcommand's name. An error reaches
// the user as one line on standard error and exit status 1; a handler that
// needs another status returns an exit request (base/exit_request.h).
using Handler = Status (*)(GlobalOpt& opt, const std::vector<std::string>& args);

struct Command {
  std::string_view name;
  Handler handler;
  std::string_view summary;  // its line in the main usage text
  bool listed;               // shown in the main usage text
};

// All subcommands, in the order of the main usage text.
const std::vector<Command>& Commands();
const Command* FindCommand(std::string_view name);

// "usage:", the synopsis with the program name, the global options and one
// line per listed command.
std::string MainUsage(std::string_view program);

}  // namespace nvx::pavra2
