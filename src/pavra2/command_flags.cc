/*
 * Keeps the synopsis and description of subcommands in one table and turns them into usage texts.
 * NewCommandFlags attaches a printer to the option set it returns. The printer looks up the text
 * by the set's own name and lists the options when it runs, so a handler can declare them after
 * the set is built.
 */
#include "pavra2/command_flags.h"

#include <fmt/format.h>

#include "base/exit_request.h"

namespace nvx::pavra2 {
namespace {

struct UsageText {
  std::string_view subcommand;
  std::string_view synopsis;
  std::string_view description;
};

constexpr std::string_view kPlainSynopsis = "[ option ]";

constexpr UsageText kUsageTexts[] = {
    {"install-ha", kPlainSynopsis,
     "Install Nimvex HA environment.\nCurrent node will be initialized as *master* node.\n\n"},
    {"stop-node", kPlainSynopsis, "Stop the management node.\n"},
    {"upgrade-mn", "[ option ] <installer.bin | nimvex.iso>", "Upgrade Nimvex Management Node.\n"},
    {"upgrade-ha", kPlainSynopsis, "Upgrade HA suites.\n"},
    {"status", kPlainSynopsis, "Show status of HA environment.\n"},
    {"db-status", kPlainSynopsis, "Show status of mysql master-master status.\n"},
    {"db-sync", kPlainSynopsis, "rewrite master database to slave. \n"},
    {"auto-dbsync", "--errno <1236|1594> [--peer-triggered]",
     "Automatically detect dual-write and perform dbsync if safe.\n"
     "This command is typically invoked by servicecheck, not manually.\n\n"},
    {"change-ip", kPlainSynopsis, "Modify the ip of each node in the HA environment.\n"},
    {"probe-precheck", "[ option ] <installer.bin>", "Probe installer precheck support and result.\n"},
    {"update-config", kPlainSynopsis, "Update Nimvex HA Configuration.\n"},
};

// Falls back to a static entry so that the returned reference outlives the call. A name without an
// entry, such as start-node, would get the plain synopsis and an empty description.
const UsageText& TextFor(std::string_view subcommand) {
  for (const UsageText& t : kUsageTexts) {
    if (t.subcommand == subcommand) return t;
  }
  static const UsageText plain{"", kPlainSynopsis, ""};
  return plain;
}

}  // namespace

std::string CommandUsage(std::string_view program, const cli::FlagSet& flags) {
  const UsageText& text = TextFor(flags.name());
  return fmt::format("usage: {} {} {}\n\n{}{}", program, flags.name(), text.synopsis,
                     text.description, flags.Defaults());
}

cli::FlagSet NewCommandFlags(const GlobalOpt& opt, std::string_view subcommand) {
  // The error handling and the printer's result must agree: under kContinue the printer's exit
  // request carries the status, under kExit the printer returns Ok and leaves the status to the
  // parser.
  bool returns = subcommand == "auto-dbsync";
  cli::FlagSet flags(std::string(subcommand),
                     returns ? cli::ErrorHandling::kExit : cli::ErrorHandling::kContinue, opt.err);
  // The printer runs after this function has returned, so it captures copies; the stream is held
  // by pointer and must outlive the flag set.
  std::string program = opt.program;
  std::ostream* err = opt.err;
  flags.SetUsage([program, err, returns](const cli::FlagSet& fs) -> Status {
    *err << CommandUsage(program, fs);
    err->flush();
    if (returns) return Ok();
    return Fail(ExitRequest(1));
  });
  return flags;
}

}  // namespace nvx::pavra2
