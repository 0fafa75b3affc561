/*
 * Repeats a question until a line settles it or the input ends.
 */
#include "utils/prompt.h"

#include <cctype>
#include <sstream>
#include <string>

namespace nvx {

bool YesOrNo(std::string_view prompt, bool default_answer, std::istream& in, std::ostream& out) {
  for (;;) {
    // The prompt has no line end, so it is flushed to be visible before the read blocks.
    out << prompt << std::flush;
    std::string line;
    if (!std::getline(in, line)) return default_answer;
    std::istringstream words(line);
    std::string word, extra;
    if (!(words >> word) || (words >> extra)) return default_answer;
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "y" || word == "yes") return true;
    if (word == "n" || word == "no") return false;
  }
}

}  // namespace nvx
