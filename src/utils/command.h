// The ways the suite runs commands on this node: a shell script with its
// return code and both outputs (Bash), one command line through sudo and a
// shell with interleaved output (GetPipedOutputWithSudo, RunCmd,
// RunCmdWithStdout), the standard output of a pipeline through sudo
// (PipelineOutputWithSudo), and a prepared program with two buffers
// (ShellCmd).
// All of them go through sys().runner.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/system.h"

namespace nvx {

// One script run. Build it on the spot, call RunWithReturn once.
struct Bash {
  // After the run: the text that ran (rendered, with the pipefail prefix).
  std::string Script;
  // Prefix "set -o pipefail; ".
  bool PipeFail = false;
  // Run the shell through sudo.
  bool Sudo = false;
  // When present, Script is a template rendered with these values first.
  std::optional<std::map<std::string, std::string>> Vars;
  // Secrets travel to the script in its environment, never in its text.
  // With Sudo they are passed with sudo's --preserve-env.
  std::map<std::string, std::string> Env;

  // Set by RunWithReturn: the exit status; -1 when a signal ended the
  // shell or nothing ran (template error, script file or shell that could
  // not be made or started).
  int ReturnCode = 0;
  std::string Stdout;
  std::string Stderr;
  // Set only when rendering the template failed.
  MaybeError Err;

  struct Outcome {
    int return_code = 0;
    std::string stdout_text;
    std::string stderr_text;
    // Present exactly when the script did not exit with status 0 or could
    // not run.
    MaybeError error;
  };
  Outcome RunWithReturn();
};

// Scripts longer than this are run from a temporary file.
inline constexpr size_t kInlineScriptLimit = 4096;

struct PipedOutput {
  // Standard output and standard error interleaved.
  std::string output;
  MaybeError error;
};

// With sudo: "sudo bash -c" with the command and arguments joined by single
// blanks, unquoted (callers quote with ShellQuote what must stay one word).
// Without: the program run directly. `input` is fed to standard input.
// `env` is added to the command's environment (preserved through sudo).
// A positive `limit` ends the command and everything it started once it
// runs that long; the run then fails with "timed out after Nms".
PipedOutput GetPipedOutputWithSudo(const std::string& input, bool sudo, const std::string& command,
                                   const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {},
                                   std::chrono::milliseconds limit = {});

// Standard output of a shell pipeline run as "sudo bash -c 'set -o
// pipefail; LINE'". A failure of any command in it fails the whole, with
// "exit status N: STANDARD ERROR" (trimmed; the bare status when nothing
// was written there); what the pipeline printed is then no value.
// Standard error is never part of the output.
Result<std::string> PipelineOutputWithSudo(const std::string& line);

// GetPipedOutputWithSudo with empty input and sudo; the output is dropped.
Status RunCmd(const std::string& command, const std::vector<std::string>& args);
// The same run; on success the output is appended to `out`.
Status RunCmdWithStdout(std::string& out, const std::string& command,
                        const std::vector<std::string>& args);

// A prepared program with its two output buffers.
class ShellCmd {
 public:
  ShellCmd(std::string program, std::vector<std::string> args);

  // Standard input for the run.
  void SetStdin(std::string data) { request_.stdin_data = std::move(data); }
  // Standard output goes to this file instead of outb.
  void SetStdoutFile(std::string path) { request_.stdout_file = std::move(path); }
  void SetEnv(std::string name, std::string value) { request_.env[name] = std::move(value); }
  void SetTimeout(std::chrono::milliseconds t) { request_.timeout = t; }

  // Runs to the end; the error is absent exactly when it exited with 0.
  MaybeError Run();
  // Runs and returns standard output (and the error).
  Result<std::string> Output();
  // Runs with both streams in one buffer.
  PipedOutput CombinedOutput();

  const std::string& outb() const { return outb_; }
  const std::string& errb() const { return errb_; }
  const ExecRequest& request() const { return request_; }

 private:
  ExecRequest request_;
  std::string outb_;
  std::string errb_;
};

ShellCmd NewCmd(std::string program, std::vector<std::string> args);

}  // namespace nvx
