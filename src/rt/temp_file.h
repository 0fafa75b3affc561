// A new private temporary file, kept open for reading and writing: a dump
// is written into it and read back through the same handle, so the file may
// be moved in between and is still read whole.
#pragma once

#include <sys/types.h>

#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/error.h"

namespace nvx {

class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the handle; the file itself stays.
  ~TempFile();

  // The name it was created under.
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Writes what was written to disk.
  Status Sync();
  // The size in bytes.
  Result<off_t> Size();
  // Back to the start, for reading it again.
  Status Rewind();
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
};

// Reads an open file from its current offset to its end, piece by piece.
// The file must stay open while this stream is read.
class FileInput : public std::istream {
 public:
  explicit FileInput(int fd);
  // The errno of a failed read (which ended the stream early), else 0.
  int read_error() const { return buffer_.read_error(); }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd) : fd_(fd), chunk_(64 * 1024) {}
    int read_error() const { return read_error_; }

   protected:
    int_type underflow() override;

   private:
    int fd_;
    int read_error_ = 0;
    std::vector<char> chunk_;
  };
  Buffer buffer_;
};

// The system's temporary directory: TMPDIR, or "/tmp" when it is unset or
// empty.
std::string TempDirectory();

}  // namespace nvx
