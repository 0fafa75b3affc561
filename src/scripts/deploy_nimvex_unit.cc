/*
 * Rewrites the platform's systemd unit through NimvexService and puts the same text on both nodes.
 * The new text is staged in a temporary file here, sent to the peer, and only then moved over this
 * node's unit, so a failed peer copy leaves the local unit's content as it was.
 */
#include <sstream>

#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "peer/ssh_session.h"
#include "scripts/deploy.h"
#include "utils/command.h"
#include "utils/file_ops.h"
#include "utils/nimvex_service.h"

namespace nvx {

Status doUpdateNimvexSystemctl(const InstallArgs& args, SshClient& client) {
  const std::string unit = kNimvexServiceUnit;
  if (args.execUser != "root") {
    // So that the execution user can read the unit below.
    (void)RunCmd("chown", {"-R", ShellQuote(args.execUser + ":" + args.execUser),
                           ShellQuote(unit)});
  }
  Result<NimvexService> service = NewNimvexService(unit);
  if (!service) return Fail(service.error());

  std::ostringstream text;
  if (Status st = service->SaveConfigTo(text); !st) {
    return Fail(Error::Wrapf(st.error(), "save nimvex.service: {}", st.error()));
  }
  Result<std::string> temp = sys().fs->MakeTempFile(paths::kTempDir, "nimvex.service", 0600);
  if (!temp) return Fail(Error::Wrapf(temp.error(), "save nimvex.service: {}", temp.error()));
  // Declared after temp, so it is destroyed first and its reference is still valid on each return
  // below. After a successful move the file is gone and the ignored Remove has nothing left to do.
  struct RemoveAfter {
    const std::string& path;
    ~RemoveAfter() { (void)sys().fs->Remove(path); }
  } remove_after{*temp};

  if (Status st = sys().fs->WriteFile(*temp, text.str(), 0644); !st) {
    return Fail(Error::Wrapf(st.error(), "save nimvex.service: {}", st.error()));
  }
  // A unit of systemd's: root's, readable by everyone (the execution user
  // included) on the peer.
  if (Status st = ScpToPeer(client, text.str(), unit, {0644, "root:root"}); !st) {
    return Fail(Error::Wrapf(st.error(), "update remote nimvex.service: {}", st.error()));
  }
  return MoveFileByCmd(*temp, unit);
}

}  // namespace nvx
