/*
 * Takes the name and home directory of the real user id from the user database, then lets a
 * non-empty HOME replace the directory.
 */
#include "peer/current_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace nvx {

Result<LocalUser> CurrentUser() {
  uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
  if (rc != 0) return Failf("user: lookup userid {}: {}", uid, std::strerror(rc));
  // A lookup that finds no entry still returns 0, so the null result needs its own check.
  if (found == nullptr) return Failf("user: unknown userid {}", uid);
  LocalUser user{found->pw_name, found->pw_dir};
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') user.home = home;
  return user;
}

}  // namespace nvx
