#include "install/restrict_connection.h"

#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/shell.h"
#include "peer/ssh_session.h"
#include "rt/db_password.h"
#include "rt/report_text.h"
#include "utils/command.h"
#include "utils/file_ops.h"
#include "utils/nimvex_ctl.h"

namespace nvx {
namespace {

// The marker's path in the home of the platform's account; none when the
// account cannot be found (which is said on standard output).
std::optional<std::string> MarkerPath() {
  Bash find;
  find.PipeFail = true;
  find.Script = "getent passwd nimvex | awk -F':' '{print $6}'";
  Bash::Outcome found = find.RunWithReturn();
  std::string home(TrimBlanks(found.stdout_text));
  if (found.error || home.empty()) {
    std::cout << "Failed to find system account: nimvex" << std::endl;
    return std::nullopt;
  }
  return home + "/mysql_restrict_connection";
}

// "non-root" or "root" as the marker says, else empty.
std::string Restriction(std::string_view marker) {
  std::string_view content = TrimBlanks(marker);
  if (content == "non-root" || content == "root") return std::string(content);
  return "";
}

// nimvex-ctl takes the root password on its own command line only. The
// shell hands it over from MYSQL_PASS, so it stands in no other command line
// (not sudo's, not the shell's, not ssh's).
std::string RestrictCommand(const std::string& words) {
  return fmt::format("{} mysql_restrict_connection --root-password \"${}\" {}", kNimvexCtl,
                     kDbPasswordEnv, words);
}

// What a failed run said, the password hidden.
Error RunFailure(const Error& error, std::string_view output, const std::string& password,
                 std::string_view context) {
  std::string why(TrimBlanks(output));
  if (why.empty()) why = TrimBlanks(error.message());
  return Error::Wrapf(error, "{}: {}", context, MaskPassword(why, {password}));
}

Status RunLocally(const std::string& password, const std::string& words,
                  std::string_view context) {
  PipedOutput run =
      GetPipedOutputWithSudo("", true, RestrictCommand(words), {}, DbPasswordEnv(password));
  if (run.error) return Fail(RunFailure(*run.error, run.output, password, context));
  return Ok();
}

Status RunOnPeer(SshClient& client, const std::string& password, const std::string& words,
                 std::string_view context) {
  if (Status one_line = CheckDbPassword(password); !one_line) {
    return Fail(Error::Wrapf(one_line.error(), "{}: {}", context, one_line.error()));
  }
  Result<std::string> run = GetSshScriptOutput(
      client, password + "\n", ReadDbPasswordLine() + RestrictCommand(words), true);
  if (!run) return Fail(RunFailure(run.error(), "", password, context));
  return Ok();
}

}  // namespace

Status restoreMysqlRestrictConnection(const InstallArgs& args, SshClient& client) {
  std::optional<std::string> marker = MarkerPath();
  if (!marker) return Ok();

  if (Result<std::string> local = ReadFileByCmd(*marker)) {
    std::string restriction = Restriction(*local);
    if (!restriction.empty()) {
      Status lifted = RunLocally(args.DbRootPass, "--restore",
                                 "Failed to restore mysql restrict connection");
      if (!lifted) return lifted;
      // The platform may drop the marker with the restriction; the final
      // step reads it to put the same restriction back.
      Status kept = WriteFileByCmd(*marker, restriction, 0644);
      if (!kept) return Fail(Error::Wrapf(kept.error(), "write {}: {}", *marker, kept.error()));
    }
  }

  Result<std::string> peer = GetSshScriptOutput(client, "", "cat " + ShellQuote(*marker), true);
  if (peer && !Restriction(*peer).empty()) {
    return RunOnPeer(client, args.DbRootPass, "--restore",
                     "Failed to restore slave mysql restrict connection");
  }
  return Ok();
}

Status checkMysqlRestrictConnection(const InstallArgs& args) {
  std::optional<std::string> marker = MarkerPath();
  if (!marker) return Ok();
  Result<std::string> local = ReadFileByCmd(*marker);
  if (!local) return Ok();
  std::string restriction = Restriction(*local);
  if (restriction.empty()) return Ok();
  std::string words = restriction == "root" ? "--restrict --include-root" : "--restrict";
  return RunLocally(args.DbRootPass, words, "Failed to set mysql restrict connection");
}

}  // namespace nvx
