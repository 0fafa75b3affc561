// The file system seam on the real kernel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/system.h"

namespace nvx {
namespace {

// The error number comes in as an argument because later calls may change errno before the message
// is built. Only ENOENT gets the kind "not-found"; other failures are told apart by their code.
Error Errno(std::string_view op, const std::string& path, int err) {
  Error e(fmt::format("{} {}: {}", op, path, std::strerror(err)), err == ENOENT ? "not-found" : "");
  e.WithCode(err);
  return e;
}

class KernelFileSystem : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Errno("open", path, errno));
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        return Fail(Errno("read", path, err));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
  }

  Status WriteFile(const std::string& path, const std::string& data, mode_t mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Fail(Errno("open", path, errno));
    // The mode given to open counts only when the file is created, and the umask cuts it down:
    // 0666 under umask 022 becomes 0644. Setting it on the descriptor gives the exact mode, also
    // for a file that already existed, and does so before any data is written.
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(Errno("chmod", path, err));
    }
    Status st = WriteAll(fd, path, data);
    // A failed close is reported only when the writes succeeded, so an earlier write error is not
    // replaced by a later one.
    if (::close(fd) != 0 && st) return Fail(Errno("close", path, errno));
    return st;
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    // stat follows symbolic links, so a dangling link counts as absent. Any other stat failure,
    // such as a directory that may not be searched, gives false too.
    return ::stat(path.c_str(), &st) == 0;
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(Errno("stat", path, errno));
    FileInfo info;
    info.mode = st.st_mode;
    info.size = st.st_size;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    return info;
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) {
      // Linux answers EISDIR when unlink is given a directory, and rmdir then removes it if it is
      // empty. When rmdir fails, errno below is the one it set, for example ENOTEMPTY.
      if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return Ok();
      return Fail(Errno("remove", path, errno));
    }
    return Ok();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(Errno("rename", from + " " + to, errno));
    }
    return Ok();
  }

  Status MakeDirs(const std::string& path, mode_t mode) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Failf("mkdir {}: {}", path, ec.message());
    // Only the last directory gets the mode, even if it already existed; parents created on the
    // way keep the default permissions.
    if (::chmod(path.c_str(), mode) != 0) return Fail(Errno("chmod", path, errno));
    return Ok();
  }

  Result<std::string> MakeTempFile(const std::string& dir, const std::string& prefix,
                                   mode_t mode) override {
    std::string templ = dir + "/" + prefix + "XXXXXXXXXX";
    // mkostemp replaces the X characters in place, so templ holds the real path afterwards. It
    // creates the file with mode 0600, hence the separate fchmod.
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return Fail(Errno("create temp file", templ, errno));
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(templ.c_str());
      return Fail(Errno("chmod", templ, err));
    }
    ::close(fd);
    return templ;
  }

 private:
  static Status WriteAll(int fd, const std::string& path, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // A write may take fewer bytes than asked, so the loop goes on from the count done so far.
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errno("write", path, errno));
      }
      done += static_cast<size_t>(n);
    }
    return Ok();
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static KernelFileSystem fs;
  return fs;
}

}  // namespace nvx
