/*
 * Copies, moves and replaces files in two ways: the ByCmd functions build cat, mv and cp lines
 * that run under sudo, while CopyFile and MoveFile work with the process's own rights. A write by
 * command stages the data in a temporary file first and then moves it onto the path. A direct move
 * tries a rename, and on failure copies and removes the source.
 */
#include "utils/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "utils/command.h"

namespace nvx {
namespace {

// The mode as "ls -l" shows it, for example "drwxr-xr-x".
std::string PermissionString(mode_t mode) {
  char type = '-';
  if (S_ISDIR(mode)) type = 'd';
  else if (S_ISLNK(mode)) type = 'l';
  else if (S_ISCHR(mode)) type = 'c';
  else if (S_ISBLK(mode)) type = 'b';
  else if (S_ISFIFO(mode)) type = 'p';
  else if (S_ISSOCK(mode)) type = 's';
  std::string text(1, type);
  const char* letters = "rwxrwxrwx";
  // 0400 >> i walks from owner read down to execute for others: mode 0750 gives rwxr-x---.
  for (int i = 0; i < 9; ++i) text += (mode & (0400 >> i)) ? letters[i] : '-';
  return text;
}

Error PathError(std::string_view op, const std::string& path, int err) {
  Error e(fmt::format("{} {}: {}", op, path, std::strerror(err)), err == ENOENT ? "not-found" : "");
  // The number is kept so that a caller can tell causes apart, as CopyFile does with ETXTBSY.
  e.WithCode(err);
  return e;
}

Status WriteAll(int fd, const std::string& path, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status CopyContent(int in, const std::string& source, int out, const std::string& destination) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", source, errno));
    }
    if (n == 0) return Ok();
    Status st = WriteAll(out, destination, buf, static_cast<size_t>(n));
    if (!st) return st;
  }
}

Status CopyRegularFile(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(PathError("open", source, errno));
  // 0666, less the umask, applies to a new file; an existing one is emptied and keeps its mode.
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(in);
    return Fail(PathError("open", destination, err));
  }
  Status st = CopyContent(in, source, out, destination);
  if (st && ::fsync(out) != 0) st = Fail(PathError("sync", destination, errno));
  // The first error wins: a failed copy or sync over a failed close.
  if (::close(in) != 0 && st) st = Fail(PathError("close", source, errno));
  // Both closes run whatever st holds, as the call stands left of &&. An error here counts, since
  // a file system may report a failed write as late as close.
  if (::close(out) != 0 && st) st = Fail(PathError("close", destination, errno));
  return st;
}

}  // namespace

Result<std::string> ReadFileByCmd(const std::string& path) {
  std::string content;
  // The words are joined into a shell line, hence the quoting; -- keeps a path that starts with a
  // dash from being read as an option.
  Status st = RunCmdWithStdout(content, "cat", {"--", ShellQuote(path)});
  if (!st) return Fail(Error::Wrapf(st.error(), "ReadFileByCmd fail: {}", st.error()));
  return content;
}

Status WriteFileByCmd(const std::string& path, const std::string& data, mode_t mode) {
  // Created private; the final mode is set before anything is written.
  Result<std::string> temp = sys().fs->MakeTempFile(paths::kTempDir, "tmpFile", 0600);
  if (!temp) return Fail(temp.error());
  Status written = sys().fs->WriteFile(*temp, data, mode);
  if (!written) {
    (void)sys().fs->Remove(*temp);
    return written;
  }
  Status moved = MoveFileByCmd(*temp, path);
  if (!moved) (void)sys().fs->Remove(*temp);
  return moved;
}

Status MoveFileByCmd(const std::string& source, const std::string& destination) {
  Status st = RunCmd("mv", {"-f", "--", ShellQuote(source), ShellQuote(destination)});
  if (!st) return Fail(Error::Wrapf(st.error(), "MoveFileByCmd failed: {}", st.error()));
  return Ok();
}

Status CopyFileByCmd(const std::string& source, const std::string& destination) {
  Status st = RunCmd("cp", {"-f", "--", ShellQuote(source), ShellQuote(destination)});
  if (!st) return Fail(Error::Wrapf(st.error(), "CopyFileByCmd failed: {}", st.error()));
  return Ok();
}

Status CopyFile(const std::string& source, const std::string& destination) {
  Result<FileInfo> from = sys().fs->Stat(source);
  if (!from) return Fail(from.error());
  if (!from->is_regular()) {
    return Failf("CopyFile: non-regular source file {} (\"{}\")", source,
                 PermissionString(from->mode));
  }
  Result<FileInfo> to = sys().fs->Stat(destination);
  if (to) {
    if (!to->is_regular()) {
      return Failf("CopyFile: non-regular destination file {} (\"{}\")", destination,
                   PermissionString(to->mode));
    }
    // Same device and inode mean one file, by the same name or a hard link. Going on would
    // truncate it before it was read.
    if (to->device == from->device && to->inode == from->inode) return Ok();
  } else if (!to.error().Is("not-found")) {
    return Fail(to.error());
  }
  Status copied = CopyRegularFile(source, destination);
  if (!copied && copied.error().code() == ETXTBSY) {
    return Fail(Error::Wrapf(copied.error(), "file already in use: {}", destination));
  }
  return copied;
}

Status MoveFile(const std::string& source, const std::string& destination) {
  // Any rename failure leads to the copy, not just a move between file systems; if the source is
  // missing, CopyFile reports it.
  if (sys().fs->Rename(source, destination)) return Ok();
  Status copied = CopyFile(source, destination);
  if (!copied) return copied;
  // Reached once CopyFile has succeeded, so a failed copy keeps the source. If the removal fails,
  // the caller gets that error although the destination is in place.
  return sys().fs->Remove(source);
}

}  // namespace nvx
