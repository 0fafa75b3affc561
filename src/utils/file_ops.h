// Reading and replacing root-owned files through sudo, and direct copies
// and moves in the process's own rights.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace nvx {

// The file's content as "sudo cat" prints it.
Result<std::string> ReadFileByCmd(const std::string& path);
// Writes a temporary file in /tmp (prefix "tmpFile") with the mode, then
// moves it onto the path with MoveFileByCmd.
Status WriteFileByCmd(const std::string& path, const std::string& data, mode_t mode);
// "mv -f" / "cp -f" under sudo.
Status MoveFileByCmd(const std::string& source, const std::string& destination);
Status CopyFileByCmd(const std::string& source, const std::string& destination);

// Direct file system copy and move.
Status CopyFile(const std::string& source, const std::string& destination);
Status MoveFile(const std::string& source, const std::string& destination);

}  // namespace nvx
