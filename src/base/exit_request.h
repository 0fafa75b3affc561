// A request to end the process with a particular status. Code that must end
// the process (a usage printer, a handler with its own exit codes) returns
// this error up the call chain instead of exiting on the spot; the program's
// entry turns it into the exit status without printing anything.
#pragma once

#include <optional>

#include "base/error.h"

namespace nvx {

inline constexpr char kExitRequestKind[] = "exit-request";

inline Error ExitRequest(int status) {
  Error e(fmt::format("exit with status {}", status), kExitRequestKind);
  e.WithCode(status);
  return e;
}

// The status asked for when the error, or one it wraps, is an exit request.
inline std::optional<int> RequestedExitStatus(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == kExitRequestKind) return e->code();
  }
  return std::nullopt;
}

}  // namespace nvx
