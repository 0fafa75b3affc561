// How a database password reaches the client programs (mysql, mysqldump)
// without ever standing on a command line, where every user of the node
// could read it in the process list.
//
// On this node the client finds it in its environment (MYSQL_PWD), which
// only the same user can read. On the peer the remote script reads it from
// the first line of its standard input into MYSQL_PWD before the client
// starts; the rest of the input is the client's.
#pragma once

#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

#include "base/error.h"

namespace nvx {

inline constexpr char kDbPasswordEnv[] = "MYSQL_PWD";

// The environment that hands `password` to a client started here.
std::map<std::string, std::string> DbPasswordEnv(const std::string& password);

// The start of a peer script that takes the password from the first input
// line: "IFS= read -r MYSQL_PWD && export MYSQL_PWD && ". The command that
// needs it follows.
std::string ReadDbPasswordLine();

// A password travels as one line: a line end inside it is refused.
Status CheckDbPassword(const std::string& password);

// Standard input for such a script: the password and a line end, then
// whatever `rest` yields, read piece by piece as the reader asks for it (a
// dump is never held in memory whole). `rest` must outlive this stream.
class PasswordFirstInput : public std::istream {
 public:
  PasswordFirstInput(const std::string& password, std::istream& rest);

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(std::string head, std::istream& rest);

   protected:
    int_type underflow() override;

   private:
    std::string head_;
    bool head_given_ = false;
    std::istream& rest_;
    std::vector<char> chunk_;
  };
  Buffer buffer_;
};

}  // namespace nvx
