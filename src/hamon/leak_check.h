// The leak check of an address-sanitizer build, run on demand: the daemon
// leaves through _Exit, which skips the check the sanitizer would run at
// exit.
#pragma once

#include <optional>

namespace nvx::hamon {

// Runs the leak check now and answers whether it reported nothing (the
// report goes where ASAN_OPTIONS sends it); absent in a build without the
// sanitizer.
std::optional<bool> RunLeakCheck();

}  // namespace nvx::hamon
