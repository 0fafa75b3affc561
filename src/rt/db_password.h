// How a database password reaches the client programs (mysql, mysqladmin,
// mysqldump) without ever standing on a command line, where every user of
// the node could read it in the process list, and so that it wins over any
// password an option file of the node holds.
//
// The shell that starts the client holds the password in the variable
// MYSQL_PASS: on this node it comes in that shell's environment (readable
// only by the same user), on the peer the remote script reads it from the
// first line of its standard input; the rest of the input is the client's.
// The client itself gets it in an option file of its own, a pipe that the
// shell's builtin printf fills (DbPasswordFunction), given as the client's
// first option: that file includes the system's and the user's option files
// first and names the password last, so every other setting of the node
// still applies while its password is the one that counts. (A password in
// the client's environment, MYSQL_PWD, counts only when no option file names
// one, and the user's ~/.my.cnf is read after a --defaults-extra-file.)
#pragma once

#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nvx {

// The shell variable that holds the password; no client reads it by itself.
inline constexpr char kDbPasswordEnv[] = "MYSQL_PASS";

// The environment that hands `password` to a shell started here, whose
// script defines DbPasswordFunction() and starts the client through
// DbClientWords().
std::map<std::string, std::string> DbPasswordEnv(const std::string& password);

// The bash function db_password_options, ending in a line end: it prints
// the client option file for the password in MYSQL_PASS. A script defines
// it before its first client call.
std::string DbPasswordFunction();

// "CLIENT --defaults-file=<(db_password_options)": the first words of a
// client call in a script that defines DbPasswordFunction(); the client's
// own options follow. Each call gets a fresh pipe (the client reads it once).
std::string DbClientWords(std::string_view client);

// The start of a peer script that takes the password from the first input
// line: "IFS= read -r MYSQL_PASS && ". The command that needs it follows;
// a client call needs DbPasswordFunction() defined before this line.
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
