// The option set every subcommand with options builds: named after the
// subcommand, complaints on standard error, and a usage printer that writes
//
//   usage: PROGRAM SUBCOMMAND [ option ]
//
//   DESCRIPTION
//     the option list
//
// on standard error and ends the process with status 1. auto-dbsync is the
// exception: its usage printer returns, and the parser then ends the
// process with status 0 after help and 2 after a bad option.
#pragma once

#include <string_view>

#include "cli/flag_set.h"
#include "pavra2/command.h"

namespace nvx::pavra2 {

cli::FlagSet NewCommandFlags(const GlobalOpt& opt, std::string_view subcommand);

// The usage text of a subcommand's option set, as its usage printer
// writes it.
std::string CommandUsage(std::string_view program, const cli::FlagSet& flags);

}  // namespace nvx::pavra2
