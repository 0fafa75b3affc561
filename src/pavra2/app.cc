#include "pavra2/app.h"

#include <fmt/format.h>

#include <cstdlib>

#include "banner/task_runner.h"
#include "base/exit_request.h"
#include "cli/flag_set.h"
#include "pavra2/argv_secrets.h"

namespace nvx::pavra2 {
namespace {

// The generated status scripts and the terminal widgets read TERM.
void EnsureTerm() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') setenv("TERM", "xterm", 1);
}

// The status for a handler's or the parser's error: the one asked for by an
// exit request, else 1 after the error is shown.
int Finish(const GlobalOpt& opt, const Error& error) {
  if (std::optional<int> status = RequestedExitStatus(error)) return *status;
  *opt.err << error.message() << "\n";
  return 1;
}

}  // namespace

std::string ProgramName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

int Run(const std::vector<std::string>& argv, GlobalOpt& opt) {
  EnsureTerm();
  opt.program = ProgramName(argv.empty() ? std::string_view() : std::string_view(argv[0]));
  // Handlers can count on a task display; a caller without one gets a
  // plain one on the error stream for this run.
  banner::TaskRunner plain_tasks(*opt.err, false);
  struct ResetTasks {
    GlobalOpt& opt;
    bool borrowed;
    ~ResetTasks() {
      if (borrowed) opt.tasks = nullptr;
    }
  } reset{opt, opt.tasks == nullptr};
  if (opt.tasks == nullptr) opt.tasks = &plain_tasks;

  cli::FlagSet global(opt.program, cli::ErrorHandling::kContinue, opt.err);
  global.SetUsage([&opt](const cli::FlagSet&) -> Status {
    *opt.out << MainUsage(opt.program);
    return Fail(ExitRequest(1));
  });
  std::vector<std::string> words;
  if (argv.size() > 1) words.assign(argv.begin() + 1, argv.end());
  Status parsed = global.Parse(words);
  if (!parsed) return Finish(opt, parsed.error());

  if (global.NArg() == 0) {
    *opt.err << fmt::format("missing subcommand - run '{} -h' for help\n", opt.program);
    return 1;
  }
  const Command* command = FindCommand(global.Arg(0));
  if (command == nullptr) {
    *opt.err << fmt::format("'{}' is not a valid subcommand.\n", global.Arg(0));
    return 1;
  }
  std::vector<std::string> args(global.Args().begin() + 1, global.Args().end());
  Status done = command->handler(opt, args);
  if (!done) return Finish(opt, done.error());
  return 0;
}

int Main(int argc, char** argv) {
  banner::TaskRunner tasks;
  GlobalOpt opt;
  opt.tasks = &tasks;
  std::vector<std::string> words(argv, argv + argc);
  HideSecretArguments(argc, argv);
  int status = Run(words, opt);
  opt.out->flush();
  opt.err->flush();
  return status;
}

}  // namespace nvx::pavra2
