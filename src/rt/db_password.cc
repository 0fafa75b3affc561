#include "rt/db_password.h"

namespace nvx {

std::map<std::string, std::string> DbPasswordEnv(const std::string& password) {
  return {{kDbPasswordEnv, password}};
}

std::string DbPasswordFunction() {
  // In the option file a value between double quotes keeps blanks, '#' and
  // single quotes as they are; a backslash and a double quote are escaped
  // with a backslash. Files that cannot be read are left out, as the client
  // leaves them out when it looks for them itself.
  return R"SH(db_password_options() {
  local file value=${MYSQL_PASS//\\/"\\\\"}
  value=${value//\"/"\\\""}
  for file in /etc/my.cnf /etc/mysql/my.cnf ${HOME:+"$HOME/.my.cnf"}; do
    if [ -r "$file" ]; then printf '!include %s\n' "$file"; fi
  done
  printf '[client]\npassword="%s"\n' "$value"
}
)SH";
}

std::string DbClientWords(std::string_view client) {
  return fmt::format("{} --defaults-file=<(db_password_options)", client);
}

std::string ReadDbPasswordLine() { return fmt::format("IFS= read -r {} && ", kDbPasswordEnv); }

Status CheckDbPassword(const std::string& password) {
  if (password.find_first_of("\r\n") != std::string::npos) {
    return Failf("database password holds a line break");
  }
  return Ok();
}

PasswordFirstInput::PasswordFirstInput(const std::string& password, std::istream& rest)
    : std::istream(nullptr), buffer_(password + "\n", rest) {
  rdbuf(&buffer_);
}

PasswordFirstInput::Buffer::Buffer(std::string head, std::istream& rest)
    : head_(std::move(head)), rest_(rest), chunk_(64 * 1024) {}

PasswordFirstInput::Buffer::int_type PasswordFirstInput::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!head_given_) {
    head_given_ = true;
    setg(head_.data(), head_.data(), head_.data() + head_.size());
    return traits_type::to_int_type(*gptr());
  }
  if (!rest_) return traits_type::eof();
  rest_.read(chunk_.data(), static_cast<std::streamsize>(chunk_.size()));
  std::streamsize got = rest_.gcount();
  if (got <= 0) return traits_type::eof();
  setg(chunk_.data(), chunk_.data(), chunk_.data() + got);
  return traits_type::to_int_type(*gptr());
}

}  // namespace nvx
