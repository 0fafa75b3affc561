// Random texts and numbers from the kernel's secure source (sys().random).
#pragma once

#include <string>
#include <string_view>

namespace nvx {

// The characters of generated passwords. Holds no blanks and nothing a
// shell treats specially.
inline constexpr std::string_view kRandomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_.0123456789";

// n characters, each drawn uniformly and independently from the alphabet.
std::string RandomString(int n);

// A uniform integer from 1 to n-1; 0 when there is none (n < 2).
int RandomPositiveIntn(int n);

}  // namespace nvx
