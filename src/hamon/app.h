#pragma once

namespace nvx::hamon {
// The monitor daemon's entry: options, start-up, main loop, stop.
int Main(int argc, char** argv);
}  // namespace nvx::hamon
