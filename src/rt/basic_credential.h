// A database account: user name and password.
#pragma once

#include <string>

namespace nvx {

struct BasicCredential {
  std::string Username;
  std::string Password;
};

// The password as a single-quoted shell literal: '' when empty, otherwise
// between single quotes with each inner quote written as '\''.
std::string PasswordShellLiteral(const std::string& password);

}  // namespace nvx
