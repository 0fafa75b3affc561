#include "peer/console.h"

#include <iostream>

namespace nvx {

void WriteStdout(std::string_view data) {
  std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
  std::cout.flush();
  // A closed terminal is not the remote command's failure.
  std::cout.clear();
}

void WriteStderr(std::string_view data) {
  std::cerr.write(data.data(), static_cast<std::streamsize>(data.size()));
  std::cerr.clear();
}

}  // namespace nvx
