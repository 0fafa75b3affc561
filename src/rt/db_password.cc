#include "rt/db_password.h"

namespace nvx {

std::map<std::string, std::string> DbPasswordEnv(const std::string& password) {
  return {{kDbPasswordEnv, password}};
}

std::string ReadDbPasswordLine() {
  return fmt::format("IFS= read -r {0} && export {0} && ", kDbPasswordEnv);
}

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
