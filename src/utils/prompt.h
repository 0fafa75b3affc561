// Questions to the operator on the terminal.
#pragma once

#include <iostream>
#include <string_view>

namespace nvx {

// Prints the prompt (no line end) and reads one word: "y"/"yes" is true,
// "n"/"no" false, in any case. End of input, an empty line or more than
// one word gives `default_answer`; anything else asks again.
bool YesOrNo(std::string_view prompt, bool default_answer, std::istream& in = std::cin,
             std::ostream& out = std::cout);

}  // namespace nvx
