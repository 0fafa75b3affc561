/*
 * Turns commands into ExecRequests, hands them to sys().runner and shapes the ExecResult for the
 * caller. Shell text reaches argv through ShellArgv, either from the script runner or from the
 * sudo branch of the piped helper; RunCmd and RunCmdWithStdout sit on that helper, and the
 * pipeline helper on a script run with Sudo and PipeFail set. ShellCmd keeps one request and calls
 * the runner itself, without adding a shell. A script run changes its own Script field, so a Bash
 * object serves for one call.
 */
#include "utils/command.h"

#include <cctype>

#include "base/paths.h"
#include "base/template.h"

namespace nvx {
namespace {

// "sudo [--preserve-env=A,B] bash -c TEXT", or "bash -c TEXT" without sudo.
std::vector<std::string> ShellArgv(bool sudo, const std::map<std::string, std::string>& env,
                                   std::string text) {
  std::vector<std::string> argv;
  if (sudo) {
    argv.push_back("sudo");
    if (!env.empty()) {
      std::string names;
      for (const auto& [name, value] : env) {
        if (!names.empty()) names += ',';
        names += name;
      }
      // Names alone go on the command line, where other processes can read them; the values travel
      // in request.env. Keys B and A give --preserve-env=A,B, as the map iterates in key order.
      argv.push_back("--preserve-env=" + names);
    }
  }
  argv.push_back("bash");
  argv.push_back("-c");
  argv.push_back(std::move(text));
  return argv;
}

}  // namespace

Bash::Outcome Bash::RunWithReturn() {
  Outcome outcome;
  // Each return below passes through here, so the fields on the object agree with the returned
  // Outcome.
  auto finish = [&](Outcome o) {
    ReturnCode = o.return_code;
    Stdout = o.stdout_text;
    Stderr = o.stderr_text;
    return o;
  };
  auto fail_before_run = [&](Error e) {
    Outcome o;
    o.return_code = -1;
    o.error = std::move(e);
    return finish(std::move(o));
  };

  if (Vars) {
    Result<std::string> rendered = RenderTemplate("script", Script, *Vars);
    if (!rendered) {
      Err = rendered.error();
      return fail_before_run(rendered.error());
    }
    Script = std::move(*rendered);
  }
  // Added after rendering and before the length check, so its 17 bytes count: 4079 bytes of script
  // still run inline, 4080 go to a file.
  if (PipeFail) Script = "set -o pipefail; " + Script;

  // Long scripts go through a file: the argument list has its limits.
  std::string argument = Script;
  std::string script_file;
  if (Script.size() > kInlineScriptLimit) {
    // bash -c is given the path as a command to execute, so the file needs its execute bit.
    Result<std::string> made = sys().fs->MakeTempFile(paths::kTempDir, "nxnagent", 0700);
    if (!made) return fail_before_run(Error::Wrap("create script file", made.error()));
    script_file = *made;
    Status written = sys().fs->WriteFile(script_file, Script, 0700);
    if (!written) {
      (void)sys().fs->Remove(script_file);
      return fail_before_run(Error::Wrap("write script file", written.error()));
    }
    argument = script_file;
  }

  ExecRequest request;
  request.argv = ShellArgv(Sudo, Env, argument);
  request.env = Env;
  ExecResult result = sys().runner->Run(request);
  // Removed before the result is looked at, so a failed start leaves no file either.
  if (!script_file.empty()) (void)sys().fs->Remove(script_file);

  if (!result.started) {
    // Nothing ran, so there is no status to report; -1 keeps callers that
    // look only at the return code from taking this for success.
    outcome.return_code = -1;
    Error cause = result.error ? *result.error : Error("not started");
    outcome.error =
        Error::Wrapf(cause, "unable to get return code, {}: {}", cause, result.out + result.err);
    return finish(std::move(outcome));
  }
  // A signal leaves no exit status, so -1 stands in for it; the error comes from the runner.
  outcome.return_code = result.term_signal != 0 ? -1 : result.exit_code;
  outcome.stdout_text = std::move(result.out);
  outcome.stderr_text = std::move(result.err);
  outcome.error = std::move(result.error);
  return finish(std::move(outcome));
}

PipedOutput GetPipedOutputWithSudo(const std::string& input, bool sudo, const std::string& command,
                                   const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   std::chrono::milliseconds limit) {
  ExecRequest request;
  if (sudo) {
    // The words are joined as they are: the shell interprets them.
    std::string line = command;
    for (const std::string& a : args) {
      line += ' ';
      line += a;
    }
    request.argv = ShellArgv(true, env, std::move(line));
  } else {
    request.argv.push_back(command);
    request.argv.insert(request.argv.end(), args.begin(), args.end());
  }
  request.stdin_data = input;
  request.combine_output = true;
  request.env = env;
  request.timeout = limit;
  ExecResult result = sys().runner->Run(request);
  // The output is handed back beside the error, so what a failing command printed is kept.
  return PipedOutput{std::move(result.out), std::move(result.error)};
}

Result<std::string> PipelineOutputWithSudo(const std::string& line) {
  Bash run;
  run.Sudo = true;
  run.PipeFail = true;
  run.Script = line;
  Bash::Outcome outcome = run.RunWithReturn();
  if (!outcome.error) return std::move(outcome.stdout_text);
  // A view into outcome, which outlives it here; trimming moves the ends and copies nothing.
  std::string_view why = outcome.stderr_text;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!why.empty() && blank(why.back())) why.remove_suffix(1);
  while (!why.empty() && blank(why.front())) why.remove_prefix(1);
  if (why.empty()) return Fail(*outcome.error);
  return Fail(Error::Wrapf(*outcome.error, "{}: {}", *outcome.error, why));
}

Status RunCmd(const std::string& command, const std::vector<std::string>& args) {
  PipedOutput run = GetPipedOutputWithSudo("", true, command, args);
  if (run.error) return Fail(*run.error);
  return Ok();
}

Status RunCmdWithStdout(std::string& out, const std::string& command,
                        const std::vector<std::string>& args) {
  PipedOutput run = GetPipedOutputWithSudo("", true, command, args);
  if (run.error) return Fail(*run.error);
  // Reached on success alone, so a failed run leaves the caller's string as it was.
  out += run.output;
  return Ok();
}

ShellCmd::ShellCmd(std::string program, std::vector<std::string> args) {
  request_.argv.push_back(std::move(program));
  for (std::string& a : args) request_.argv.push_back(std::move(a));
}

MaybeError ShellCmd::Run() {
  // The copy keeps the combine flag out of request_, so Run and CombinedOutput can follow each
  // other in either order.
  ExecRequest request = request_;
  request.combine_output = false;
  ExecResult result = sys().runner->Run(request);
  outb_ = std::move(result.out);
  errb_ = std::move(result.err);
  return result.error;
}

Result<std::string> ShellCmd::Output() {
  MaybeError error = Run();
  if (error) return Fail(*error);
  return outb_;
}

PipedOutput ShellCmd::CombinedOutput() {
  ExecRequest request = request_;
  request.combine_output = true;
  ExecResult result = sys().runner->Run(request);
  // Copied, not moved, because the same text is also returned.
  outb_ = result.out;
  errb_.clear();
  return PipedOutput{std::move(result.out), std::move(result.error)};
}

ShellCmd NewCmd(std::string program, std::vector<std::string> args) {
  return ShellCmd(std::move(program), std::move(args));
}

}  // namespace nvx
