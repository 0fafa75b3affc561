/*
 * Owns a temporary file's descriptor and streams its contents back through it. The descriptor has
 * a single offset shared by writing and reading, so after writing, call Rewind before building a
 * FileInput, and keep the TempFile open until reading is done. A descriptor of -1 means closed or
 * moved from.
 */
#include "rt/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/paths.h"

namespace nvx {
namespace {

Error Errno(const char* what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  // Without this both objects would close the same descriptor, which by then might belong to
  // another file.
  other.fd_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The old descriptor is released before it is overwritten; the self-assignment check above
    // keeps this from closing the one being kept.
    Close();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TempFile::~TempFile() { Close(); }

void TempFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call, or the destructor after an explicit Close, do nothing.
  fd_ = -1;
}

Status TempFile::Sync() {
  if (::fsync(fd_) != 0) return Fail(Errno("fsync", path_, errno));
  return Ok();
}

Result<off_t> TempFile::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(Errno("stat", path_, errno));
  return st.st_size;
}

Status TempFile::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail(Errno("seek", path_, errno));
  return Ok();
}

// The istream base is constructed before buffer_, so it starts with no buffer; rdbuf then attaches
// the finished one and clears the bad state that the null buffer caused.
FileInput::FileInput(int fd) : std::istream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

FileInput::Buffer::int_type FileInput::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t got;
  do {
    got = ::read(fd_, chunk_.data(), chunk_.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) read_error_ = errno;
  // A stream buffer can only signal the end here, so a failed read looks like end of file. Check
  // read_error() after reading to tell a complete file from a truncated one.
  if (got <= 0) return traits_type::eof();
  setg(chunk_.data(), chunk_.data(), chunk_.data() + got);
  return traits_type::to_int_type(*gptr());
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return paths::kTempDir;
  return dir;
}

}  // namespace nvx
