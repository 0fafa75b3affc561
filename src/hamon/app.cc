#include "hamon/app.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/journal.h"
#include "hamon/daemon.h"
#include "hamon/leak_check.h"
#include "hamon/mn_monitor.h"
#include "hamon/options.h"
#include "metrics/service.h"

namespace nvx::hamon {
namespace {

std::string BaseName(const char* path) {
  std::string p = path != nullptr ? path : "nimvex-hamon";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int Main(int argc, char** argv) {
  // Signals are taken by the watcher thread alone: block them before any
  // thread exists.
  BlockStopSignals();
  SetJournalFallbackToStderr(true);
  // The status queue must be listening before any status is read.
  metrics::MetricsService::Start();
  std::string program = BaseName(argc > 0 ? argv[0] : nullptr);
  JournalInfo(fmt::format("starting {}", program));
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::ostringstream out;
  ParsedOptions parsed = ParseOptions(program, words, out);
  std::fputs(out.str().c_str(), stdout);
  std::fflush(stdout);
  // The metrics tasks already run: leave without static destructors
  // pulling their state away from under them.
  if (!parsed.options) {
    std::fflush(stderr);
    std::_Exit(parsed.exit_code);
  }

  // The daemon's state and its tasks live until the process ends; tasks
  // still running at the stop are not waited for.
  auto* daemon = new Daemon;
  daemon->opts = *parsed.options;
  auto* monitor = new MnMonitor(*daemon);
  int code = Serve(*daemon, *monitor, true);
  // _Exit skips the sanitizer's own check at exit.
  if (std::optional<bool> clean = RunLeakCheck()) {
    JournalInfo(*clean ? "sanitizer leak check at exit: no leak reported"
                       : "sanitizer leak check at exit: leaks reported");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace nvx::hamon
