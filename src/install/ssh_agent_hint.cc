/*
 * Prints shell commands that start an agent and load keys, chosen by matching the error's message
 * text alone.
 */
#include "install/ssh_agent_hint.h"

#include <string>

namespace nvx {

void PrintSshAgentHint(const Error& error, std::ostream& err) {
  if (error.message().find("failed to list keys") == std::string::npos) return;
  err << "Something wrong with your SSH settings, run: 'eval `ssh-agent -s`; ssh-add' and try "
         "again.\n"
      << std::flush;
}

}  // namespace nvx
