// Coloured words for operators: the state of a service, and bold text in a
// colour on a black background.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nvx {

// An ANSI foreground colour number.
using Color = uint8_t;
inline constexpr Color kRed = 31;
inline constexpr Color kGreen = 32;
inline constexpr Color kYellow = 33;

// ESC "[1;40;" colour "m" text ESC "[0m".
std::string BoldOnBlack(Color color, std::string_view text);

// Print BoldOnBlack(...) on standard output, without a line end.
void green(std::string_view text);
void red(std::string_view text);
void yellow(std::string_view text);

// The state word of "systemctl is-active" in a colour: ESC "[32m" for
// active, ESC "[31m" for failed and inactive, ESC "[33m" for anything
// else, then ESC "[0m".
std::string ColorServiceState(std::string_view state);

// The service's state as "systemctl is-active NAME" under sudo prints it,
// coloured by ColorServiceState. Errors are not reported: a service that
// cannot be asked about shows whatever the command printed, in yellow.
std::string GetServiceStatus(const std::string& name);

}  // namespace nvx
