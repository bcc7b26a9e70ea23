// A log that is a FIFO whose reader went away: the write fails with EPIPE
// rather than ending the program, and the run keeps why.

#include "cli/output_targets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/interrupt.h"
#include "run/log_file.h"
#include "testing/recording_front_end.h"
#include "testing/temp_dir.h"

namespace corvex::cli {
namespace {

TEST(OutputTargets, ALogFifoWithoutItsReaderIsAFailedWriteThatKeepsWhy) {
  testing::TempDir dir;
  const std::string path = dir / "pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int fd = OpenDeviceForWriting(path);
  ASSERT_GE(fd, 0);
  ::close(reader);
  IgnoreBrokenPipes();

  StderrLogFileSystem fs(RealFileSystem(), path, fd);
  LogState state;
  state.LogFileName = path;
  testing::RecordingFrontEnd front_end;
  Log log = CreateLog(state, LogLimitOption{}, fs, front_end);
  EXPECT_FALSE(state.CreateFailed);
  EXPECT_FALSE(state.WriteFailed);
  WriteLogHeader(log);
  WriteLog(log, "more\r\n");
  EXPECT_TRUE(state.WriteFailed);
  EXPECT_EQ(state.WriteError, EPIPE);
  EXPECT_EQ(ClassifyOutputTarget(path), OutputTarget::kFifo);
  CloseDescriptor(fd);
}

}  // namespace
}  // namespace corvex::cli
