// The platform's control command as this suite uses it locally.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

// The platform's control command.
inline constexpr char kNimvexCtl[] = "nimvex-ctl";

// The UI mode ("get_configuration ui_mode"), trimmed and lower case; empty
// when the command fails.
std::string getNimvexUiMode();
// The platform version ("get_version"), trimmed; empty when the command
// fails.
std::string getNimvexVersion();

// The values of the management node's properties whose lines in
// "show_configuration" match `key` as a pattern, one per line, trimmed.
// Keys are property names: letters, digits, '.', '_' and '-' only. A
// failing control command fails this, with its exit status and standard
// error; nothing it printed is taken for a value.
Result<std::string> GetPropertyValue(const std::string& key);

}  // namespace nvx
