// A set of command-line options in the usual one-dash style:
//
//   -name value   -name=value   --name value   --name=value
//   -switch       -switch=false
//
// Parsing stops at the first word that is not an option, at a lone "-", or
// after "--"; the words left are the positional arguments. "-h" and "-help"
// (unless defined) call the usage printer. An unknown or malformed option
// prints a one-line complaint on the output and then calls the usage
// printer.
//
// Nothing here ends the process. A usage printer that must end it returns
// an exit request (base/exit_request.h), and Parse hands it back; when the
// usage printer returns success the set's ErrorHandling decides.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace nvx::cli {

// Kinds of the errors Parse returns with ErrorHandling::kContinue.
inline constexpr char kHelpRequested[] = "flag-help";
inline constexpr char kBadFlag[] = "flag-syntax";

enum class ErrorHandling {
  // Parse returns the error: kind kHelpRequested after help, kBadFlag after
  // an unknown or malformed option.
  kContinue,
  // Parse returns an exit request: status 0 after help, 2 after an unknown
  // or malformed option.
  kExit,
};

class FlagSet {
 public:
  using UsagePrinter = std::function<Status(const FlagSet&)>;

  // Complaints and the default usage go to `output` (standard error when
  // null), which must outlive the set.
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinue,
                   std::ostream* output = nullptr);
  FlagSet(FlagSet&&);
  FlagSet& operator=(FlagSet&&);
  ~FlagSet();

  // Define an option and return where its value lives (owned by the set,
  // stable for its lifetime). Defining a name twice is a programming error
  // and aborts.
  std::string* String(const std::string& name, std::string value, const std::string& usage);
  int* Int(const std::string& name, int value, const std::string& usage);
  bool* Bool(const std::string& name, bool value, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds value,
                                     const std::string& usage);

  // Replaces the default usage printer ("Usage of NAME:" and the option list).
  void SetUsage(UsagePrinter usage) { usage_ = std::move(usage); }
  // Calls the usage printer.
  Status Usage() const;

  // Parses the words (without the program or subcommand name).
  Status Parse(const std::vector<std::string>& words);

  // The positional arguments after parsing.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th positional argument, empty when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  // True when the option was given on the command line.
  bool IsSet(const std::string& name) const;
  bool Parsed() const { return parsed_; }

  const std::string& name() const { return name_; }
  std::ostream& output() const;

  // The option list, one option per entry in alphabetical order:
  //   "  -name kind" then a line end, four blanks and a tab before the
  //   description, and " (default X)" when the default is not the zero
  //   value. A one-letter switch keeps its description on the same line
  //   after a tab. A name in back quotes inside the description replaces
  //   the kind.
  void PrintDefaults() const;
  std::string Defaults() const;

 private:
  struct Option;
  enum class Step { kDone, kMore, kHelp, kError };

  Option& Define(const std::string& name, const std::string& usage);
  Step ParseOne(std::string* complaint);

  std::string name_;
  ErrorHandling handling_;
  std::ostream* output_;
  UsagePrinter usage_;
  std::map<std::string, std::unique_ptr<Option>> options_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// Duration texts as options take them: a sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"), with an optional sign, e.g. "1m30s", "1.5h", "-2s"; "0" alone is 0.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The shortest such text: "1h2m0.5s", "150ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace nvx::cli
