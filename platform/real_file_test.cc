// The real file system's handle on every platform: its read buffer, seeks
// and writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::Counting;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

TEST(RealFile, BufferedReadsFollowSeeksAndWrites) {
  TempDir dir;
  std::string path = dir / "f";
  auto bytes = Counting(3 << 20);  // spans several read buffers
  ASSERT_TRUE(WriteBytes(path, bytes));
  auto file = RealFileSystem().Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(file);

  uint8_t got[5];
  EXPECT_EQ(file->Read(got, 5), 5);
  EXPECT_EQ(file->Seek(1000, SeekFrom::kCurrent), 1005);
  EXPECT_EQ(file->Read(got, 5), 5);
  EXPECT_EQ(got[0], bytes[1005]);
  // Across the end of the first buffer.
  EXPECT_EQ(file->Seek((1 << 20) - 2, SeekFrom::kBegin), (1 << 20) - 2);
  EXPECT_EQ(file->Read(got, 5), 5);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 5),
            std::vector<uint8_t>(bytes.begin() + (1 << 20) - 2, bytes.begin() + (1 << 20) + 3));

  // A write is seen by the next read, even where the buffer held old bytes.
  EXPECT_EQ(file->Seek(10, SeekFrom::kBegin), 10);
  const uint8_t patch[3] = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(file->Write(patch, 3), 3);
  EXPECT_EQ(file->Seek(9, SeekFrom::kBegin), 9);
  EXPECT_EQ(file->Read(got, 5), 5);
  EXPECT_EQ(got[1], 0xAA);
  EXPECT_EQ(got[3], 0xCC);
  EXPECT_EQ(got[4], bytes[13]);
  file.reset();
  EXPECT_EQ(ReadBytes(path)[11], 0xBB);
}

TEST(RealFile, SeekEndGivesTheSizeAndReadsStopThere) {
  TempDir dir;
  std::string path = dir / "f";
  ASSERT_TRUE(WriteBytes(path, Counting(100)));
  auto file = RealFileSystem().Open(path, OpenMode::kRead);
  EXPECT_EQ(file->Seek(0, SeekFrom::kEnd), 100);
  EXPECT_FALSE(file->Seek(-1, SeekFrom::kBegin).ok());
  EXPECT_FALSE(file->Seek(-101, SeekFrom::kEnd).ok());
  EXPECT_EQ(file->Seek(95, SeekFrom::kBegin), 95);
  uint8_t got[10];
  EXPECT_EQ(file->Read(got, 10), 5);
  EXPECT_EQ(file->Read(got, 10), 0);
  EXPECT_EQ(file->Seek(200, SeekFrom::kBegin), 200);  // past the end is a position
  EXPECT_EQ(file->Read(got, 10), 0);
}

}  // namespace
}  // namespace corvex
