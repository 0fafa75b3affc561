// An input for SshClient::Exec that a feeder fills over time, such as the
// read end of a pipe that stays open while a remote command must keep
// running. Exec reads an ordinary stream until it ends before it looks at
// the command's output again; an input stream whose buffer also derives
// from PacedInput is read only when Ready() says that a read returns at
// once, so the command's output keeps flowing while the input waits.
#pragma once

namespace nvx {

class PacedInput {
 public:
  virtual ~PacedInput() = default;
  // True when the buffer's next sgetn returns without blocking: with what
  // is there (at least one byte), or with nothing because the input ended.
  virtual bool Ready() = 0;
};

}  // namespace nvx
