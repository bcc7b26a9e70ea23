// The files a run writes besides its list: the log (named by --log, else
// ./corvex.log), the dry run's change list and the undo journal. A run never
// harms what is not its own: only a regular file or a link standing at such
// a path is removed and created afresh; a character device or FIFO is
// written as it is and never removed; anything else there is refused.
#pragma once

#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/stderr_log.h"
#include "platform/file.h"

namespace corvex::cli {

// The descriptors of the outputs that are devices or FIFOs, open from the
// start of the run to its end.
class RunOutputs {
 public:
  RunOutputs() = default;
  ~RunOutputs();
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

  // The log as the passes name it.
  std::string log_path;
  // The name and descriptor the log file system serves as a stream: the
  // log itself when it is a device or FIFO, else stderr under "-".
  std::string log_stream = kStderrLogName;
  int log_stream_fd = kStandardError;
  // The --changes device or FIFO; -1 when the change list is a file.
  int changes_fd = -1;
  // The descriptors opened for the run, closed with it.
  std::vector<int> owned;
};

// Checks what stands at the paths of the log, --changes and --undo-file,
// and that no two of them and the --password-file files are one file (by
// name, or by device and inode; character devices and "-" aside); opens a
// log or change list that is a device or FIFO; and that the --progress
// descriptor is open. Returns why the run may not
// start (a usage error), "" when it may.
std::string OpenRunOutputs(const Options& options, RunOutputs* outputs);

// The --changes file for writing: the device or FIFO as it is, else a
// regular file created afresh (a file or link there removed first).
Result<std::unique_ptr<File>> OpenChangesFile(const Options& options, const RunOutputs& outputs);

// A buffered stream onto a File, keeping the system's number of the first
// write that failed.
class FileStreamBuf final : public std::streambuf {
 public:
  explicit FileStreamBuf(File& file);
  ~FileStreamBuf() override;
  FileStreamBuf(const FileStreamBuf&) = delete;
  FileStreamBuf& operator=(const FileStreamBuf&) = delete;
  // The system's number of the first failed write, 0 when none failed or no
  // call said why.
  int error() const { return error_; }
  bool failed() const { return failed_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Drain();

  File& file_;
  std::vector<char> buffer_;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace corvex::cli
