/*
 * Checks and opens the files a run writes besides its list. OpenRunOutputs refuses a --progress
 * descriptor that is not open and any two different options that name one file. It then opens a
 * log or change list that is a character device or FIFO, keeping the descriptor in RunOutputs,
 * whose destructor closes them. OpenChangesFile later gives the change list that descriptor,
 * wrapped as a write-only File, or else a newly created file. FileStreamBuf buffers a stream into
 * such a File and keeps the error of its first failed write.
 */
#include "cli/output_targets.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/environment.h"
#include "run/log_file.h"

namespace corvex::cli {
namespace {

// Why `path` cannot take an output of the run, as the message's tail; ""
// when it can. A device or FIFO is opened into `*fd`.
std::string OpenTarget(const std::string& path, RunOutputs* outputs, int* fd) {
  // A missing path, a file or a link needs nothing opened now; only a character device or FIFO is
  // opened here.
  switch (ClassifyOutputTarget(path)) {
    case OutputTarget::kNothing:
    case OutputTarget::kFileOrLink:
      return "";
    case OutputTarget::kDirectory:
      return "is a directory";
    case OutputTarget::kBlockDevice:
      return "is a block device";
    case OutputTarget::kSocket:
      return "is a socket";
    case OutputTarget::kCharDevice:
    case OutputTarget::kFifo:
      break;
  }
  *fd = OpenDeviceForWriting(path);
  if (*fd < 0) {
    return errno == ENXIO ? "is a FIFO with no reader"
                          : std::string("cannot be opened: ") + std::strerror(errno);
  }
  // Owned descriptors are closed by the RunOutputs destructor, however the run ends.
  outputs->owned.push_back(*fd);
  return "";
}

// The path as an absolute name without "." and "..", for telling two
// spellings of one new file apart.
std::string Normal(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // When absolute fails, the path is compared as given. lexically_normal works on text alone, so
  // "out/../x.log" matches "x.log", but a link does not match its target.
  return error ? path : absolute.lexically_normal().string();
}

bool SameFile(const std::string& a, const std::string& b) {
  if (Normal(a) == Normal(b)) return true;
  std::error_code error;
  // equivalent needs both paths to exist, so for a file not yet made it yields false; that is why
  // the text comparison comes first.
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

RunOutputs::~RunOutputs() {
  for (int fd : owned) CloseDescriptor(fd);
}

std::string OpenRunOutputs(const Options& options, RunOutputs* outputs) {
  if (options.progress_fd >= 0 && !DescriptorIsOpen(options.progress_fd)) {
    return "--progress " + std::to_string(options.progress_fd) + ": descriptor " +
           std::to_string(options.progress_fd) + " is not open";
  }
  outputs->log_path =
      !options.log_file.empty() ? options.log_file : DefaultLogFileName(CurrentDirectory());
  const std::string log_label = options.log_file.empty() ? "the log" : "--log";

  // Every pair of different options that name one file, a device that
  // discards or a stream aside.
  std::vector<std::pair<std::string, std::string>> named;
  if (options.log_file != kStderrLogName) named.emplace_back(log_label, outputs->log_path);
  if (!options.changes_file.empty() && options.changes_file != "-") {
    named.emplace_back("--changes", options.changes_file);
  }
  if (!options.undo_file.empty()) named.emplace_back("--undo-file", options.undo_file);
  for (const std::string& path : options.password_files) {
    named.emplace_back("--password-file", path);
  }
  for (size_t i = 0; i < named.size(); ++i) {
    // A character device may be named by several options, since writes to one never mix in a file.
    if (ClassifyOutputTarget(named[i].second) == OutputTarget::kCharDevice) continue;
    for (size_t j = i + 1; j < named.size(); ++j) {
      // Entries with the same label, such as two --password-file paths, are not compared. For
      // example, --log x.log with --changes ./x.log gives "--log and --changes name the same file
      // './x.log'".
      if (named[i].first == named[j].first || !SameFile(named[i].second, named[j].second)) {
        continue;
      }
      return named[i].first + " and " + named[j].first + " name the same file '" + named[j].second +
             "'";
    }
  }

  if (options.log_file != kStderrLogName) {
    int fd = -1;
    const std::string problem = OpenTarget(outputs->log_path, outputs, &fd);
    if (!problem.empty()) return log_label + " '" + outputs->log_path + "' " + problem;
    // fd stays -1 unless a device or FIFO was opened, and only then does the log go to a stream.
    if (fd >= 0) {
      outputs->log_stream = outputs->log_path;
      outputs->log_stream_fd = fd;
    }
  }
  if (!options.changes_file.empty() && options.changes_file != "-") {
    const std::string problem = OpenTarget(options.changes_file, outputs, &outputs->changes_fd);
    if (!problem.empty()) return "--changes '" + options.changes_file + "' " + problem;
  }
  return "";
}

namespace {

// The change list's device or FIFO: written as it is.
class DescriptorFile final : public File {
 public:
  // Only writes go through; reads, seeks and length changes fail with kNotSupported, and Sync
  // succeeds without doing anything.
  DescriptorFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<uint64_t> Read(void*, uint64_t) override {
    return Status::Error(Status::Code::kNotSupported, "read", name_);
  }
  Result<uint64_t> Write(const void* buf, uint64_t n) override {
    return WriteToDescriptor(fd_, buf, n, name_);
  }
  Result<uint64_t> Seek(int64_t, SeekFrom) override {
    return Status::Error(Status::Code::kNotSupported, "seek", name_);
  }
  Status Sync() override { return Status::Ok(); }
  Status SetLength(uint64_t) override {
    return Status::Error(Status::Code::kNotSupported, "set the length of", name_);
  }

 private:
  const int fd_;
  const std::string name_;
};

}  // namespace

Result<std::unique_ptr<File>> OpenChangesFile(const Options& options, const RunOutputs& outputs) {
  if (outputs.changes_fd >= 0) {
    return std::make_unique<DescriptorFile>(outputs.changes_fd, options.changes_file);
  }
  FileSystem& fs = RealFileSystem();
  // A link goes like the file it stands for; its target is never written.
  (void)fs.Delete(options.changes_file);
  Result<std::unique_ptr<File>> file = fs.Create(options.changes_file);
  // Something other than a file stands there.
  if (!file && file.status().os_error() == 0) {
    return Status::FromSystem(EEXIST, "create", options.changes_file);
  }
  return file;
}

// Output is gathered into 64 KiB (1 << 16 bytes) before each write to the file.
FileStreamBuf::FileStreamBuf(File& file) : file_(file), buffer_(1 << 16) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

// Whatever is left is drained and a failure goes unseen; a caller that cares flushes the stream
// and checks it first.
FileStreamBuf::~FileStreamBuf() { Drain(); }

bool FileStreamBuf::Drain() {
  // The put area is reset before writing. After a failure, later bytes are dropped and the first
  // error is kept.
  const uint64_t n = static_cast<uint64_t>(pptr() - pbase());
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (n == 0 || failed_) return !failed_;
  // A short write counts as a failure; error_ is 0 when the file gave no OS error, and
  // WriteErrorText turns 0 into "write error".
  if (const Result<uint64_t> put = file_.Write(buffer_.data(), n); put != n) {
    failed_ = true;
    error_ = put.status().os_error();
  }
  return !failed_;
}

FileStreamBuf::int_type FileStreamBuf::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  // Drain has just emptied the put area, so sputc stores c without calling overflow again.
  if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

// A failed drain returns -1, so the stream's flush sets badbit.
int FileStreamBuf::sync() { return Drain() ? 0 : -1; }

}  // namespace corvex::cli
