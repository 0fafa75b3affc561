#include "rt/basic_credential.h"

#include "base/shell.h"

namespace nvx {

// The single-quote rule is the project's one shell quoting.
std::string PasswordShellLiteral(const std::string& password) { return ShellQuote(password); }

}  // namespace nvx
