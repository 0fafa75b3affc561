// The local user this process runs as, and where its SSH files live.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

struct LocalUser {
  std::string name;
  // $HOME when it is set and not empty (so an operator or a test can point
  // it elsewhere), else the home directory of the user database.
  std::string home;
};

// Fails with "user: unknown userid N" when the user database has no entry.
Result<LocalUser> CurrentUser();

}  // namespace nvx
