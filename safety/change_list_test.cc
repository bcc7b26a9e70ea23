/*
 * Tests how change lists name changed bytes. A fixture writes small table files (.kvf) and memo
 * files (.KVB/.kvb) into a temporary directory. RangeLines lists one file with one changed range
 * and strips the two heading lines, so each case compares only range lines. Other tests check
 * length and error lines, escaped paths, summaries and byte counts. The last test checks that a
 * list streamed from an OverlayFileSystem, with every page spilled, matches the list built from
 * its whole runs.
 */
#include "safety/change_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/memo_writer.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

// A path as the list shows it: a backslash (the separator on Windows) as
// \x5c, like every byte that could be read as an escape.
std::string Listed(const std::string& path) {
  // Only the backslash is escaped here, so this matches the list only for paths with no other
  // escaped byte.
  std::string shown;
  for (const char c : path) shown += c == '\\' ? std::string("\\x5c") : std::string(1, c);
  return shown;
}

using testing::MemoBuilder;
using testing::TableBuilder;
using testing::TempDir;

// Counts up from `first` and wraps through the uint8_t cast: Filled(130, 0xa0) ends 0xff, 0x00 …
// 0x21, as the long memo case expects.
std::vector<uint8_t> Filled(size_t n, uint8_t first) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// getline drops the empty piece after a final newline, so "a\nb\n" gives two lines, not three.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ChangeListTest : public ::testing::Test {
 protected:
  // Records start at 800, so three 25-byte records end at 875 and the trailing bytes make the file
  // 878 long. Later cases rely on both offsets.
  ChangeListTest() {
    // Records of 25 bytes from 800 (two field headers), three of them, and
    // three bytes that make no record.
    TableBuilder table(25);
    table.AddField(4, 5).AddField(5, 9);
    for (int i = 0; i < 3; ++i) table.AddRecord();
    table.trailing = {1, 2, 3};
    EXPECT_TRUE(table.WriteTo(dir_ / "T.kvf"));
    TableBuilder gap(25);
    gap.AddField(4, 5);
    gap.first_record_offset = 700;  // 100 bytes between field headers and records
    gap.AddRecord();
    EXPECT_TRUE(gap.WriteTo(dir_ / "gap.kvf"));
    // Records of no bytes: nothing from the first record on is a record.
    std::vector<uint8_t> empty_records = table.Build();
    // Offset 36 is RecordLength (see NamesEveryHeaderField), so zero-length records leave
    // everything from 800 on "past the records".
    testing::PutU32(empty_records, 36, 0);
    EXPECT_TRUE(testing::WriteBytes(dir_ / "empty.kvf", empty_records));
    // The cases show 128-byte blocks here: offset 1280 is block 10 (1280 / 128) and 1024 is block
    // 8. The V1 file's 64-byte blocks put 2048 in block 32.
    MemoBuilder v0(0, 128);
    v0.Append(300, 'v');
    EXPECT_TRUE(v0.WriteTo(dir_ / "T.KVB"));
    MemoBuilder v1(1, 64);
    v1.Append(100, 'w');
    EXPECT_TRUE(v1.WriteTo(dir_ / "V1.kvb"));
    MemoBuilder no_blocks(0, 64);
    // With a block size of zero, no byte is named by block: offset 1100 shows only as "memo
    // bytes".
    no_blocks.root().SetBlockSize(0);
    EXPECT_TRUE(no_blocks.WriteTo(dir_ / "zero.KVB"));
    // 600 bytes with no header are named only as plain bytes, like "missing.kvf", which is never
    // written.
    EXPECT_TRUE(testing::WriteBytes(dir_ / "notes.kvf", std::vector<uint8_t>(600, 'x')));
  }

  // The range lines of a list of one file with one changed range.
  std::vector<std::string> RangeLines(const std::string& name, uint64_t offset, size_t old_size,
                                      size_t new_size) {
    // For a missing file, the error_code overload of file_size returns (uintmax_t)-1. The old and
    // new lengths stay equal, so no length line is printed.
    std::error_code missing;
    const uint64_t length = std::filesystem::file_size(dir_ / name, missing);
    FileChanges file{dir_ / name, length, length, {}, {}};
    // Old bytes count from 0x10 and new ones from 0xa0, so every expected line reads "1011… ->
    // a0a1…". A size of 0 shows as "-".
    file.ranges.push_back({offset, Filled(old_size, 0x10), Filled(new_size, 0xa0)});
    std::ostringstream out;
    // The real file system is passed so the list can read the file and name the fields its ranges
    // cross.
    WriteChangeList(out, {file}, RealFileSystem());
    std::vector<std::string> lines = Lines(out.str());
    EXPECT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "corvex change list");
    EXPECT_EQ(lines[1], "file " + Listed(dir_ / name));
    // Drops the heading and "file" lines, leaving only the range lines for the caller to compare.
    lines.erase(lines.begin(), lines.begin() + 2);
    return lines;
  }

  TempDir dir_;
};

struct NamingCase {
  const char* file;
  uint64_t offset;
  size_t old_size;
  size_t new_size;
  std::vector<std::string> lines;
};

TEST_F(ChangeListTest, NamesEachRunByTheFieldsItCrosses) {
  // Example from the 823 case: record 1 covers 800–824, so 823–824 are its bytes 23–24. Byte 825
  // starts record 2 and is shown as its deleted byte, then 826–827 are record 2 bytes 1–2.
  const std::vector<NamingCase> cases = {
      {"T.kvf",
       22,
       8,
       8,
       {"  22 2 header bytes 22-23: 1011 -> a0a1", "  24 4 RecordCount: 12131415 -> a2a3a4a5",
        "  28 2 header bytes 28-29: 1617 -> a6a7"}},
      {"T.kvf", 88, 1, 1, {"  88 1 TableFlags: 10 -> a0"}},
      {"T.kvf", 360, 8, 8, {"  360 8 RowVersion: 1011121314151617 -> a0a1a2a3a4a5a6a7"}},
      {"T.kvf",
       398,
       4,
       4,
       {"  398 2 header bytes 398-399: 1011 -> a0a1",
        "  400 2 field header 0 bytes 0-1: 1213 -> a2a3"}},
      {"T.kvf",
       729,
       7,
       7,
       {"  729 2 field header 1 FieldType: 1011 -> a0a1",
        "  731 4 field header 1 FieldOffset: 12131415 -> a2a3a4a5",
        "  735 1 field header 1 bytes 135-135: 16 -> a6"}},
      {"T.kvf",
       823,
       5,
       5,
       {"  823 2 record 1 bytes 23-24: 1011 -> a0a1", "  825 1 record 2 deleted byte: 12 -> a2",
        "  826 2 record 2 bytes 1-2: 1314 -> a3a4"}},
      {"T.kvf",
       874,
       2,
       2,
       {"  874 1 record 3 bytes 24-24: 10 -> a0", "  875 1 past the records: 11 -> a1"}},
      {"T.kvf", 878, 0, 2, {"  878 2 past the records: - -> a0a1"}},
      {"gap.kvf",
       598,
       4,
       4,
       {"  598 2 field header 0 bytes 198-199: 1011 -> a0a1",
        "  600 2 before the records bytes 0-1: 1213 -> a2a3"}},
      {"gap.kvf",
       699,
       2,
       2,
       {"  699 1 before the records bytes 99-99: 10 -> a0",
        "  700 1 record 1 deleted byte: 11 -> a1"}},
      {"T.KVB",
       2,
       16,
       16,
       {"  2 2 memo root NextBlock: 1011 -> a0a1",
        "  4 4 memo root BlockSize: 12131415 -> a2a3a4a5",
        "  8 2 memo root StoredFreeCount: 1617 -> a6a7", "  10 2 memo root Version: 1819 -> a8a9",
        "  12 4 memo root bytes 12-15: 1a1b1c1d -> aaabacad",
        "  16 2 memo root free list slot 0: 1e1f -> aeaf"}},
      {"T.KVB",
       38,
       4,
       4,
       {"  38 2 memo root free list slot 2: 1011 -> a0a1",
        "  40 2 memo root free list slot 3: 1213 -> a2a3"}},
      {"T.KVB",
       1022,
       4,
       4,
       {"  1022 2 memo root free list slot 125: 1011 -> a0a1",
        "  1024 2 memo block 8 bytes 0-1: 1213 -> a2a3"}},
      // A long run: no line longer than 64 bytes, none across a block.
      {"T.KVB",
       1280,
       0,
       130,
       {"  1280 64 memo block 10 bytes 0-63: - -> " +
            std::string("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                        "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
                        "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
                        "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"),
        "  1344 64 memo block 10 bytes 64-127: - -> " +
            std::string("e0e1e2e3e4e5e6e7e8e9eaebecedeeef"
                        "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
                        "000102030405060708090a0b0c0d0e0f"
                        "101112131415161718191a1b1c1d1e1f"),
        "  1408 2 memo block 11 bytes 0-1: - -> 2021"}},
      {"V1.kvb",
       1070,
       4,
       4,
       {"  1070 2 memo root chain slot 5: 1011 -> a0a1",
        "  1072 2 memo root chain slot 6: 1213 -> a2a3"}},
      {"V1.kvb",
       2047,
       2,
       2,
       {"  2047 1 memo root chain slot 127: 10 -> a0",
        "  2048 1 memo block 32 bytes 0-0: 11 -> a1"}},
      {"empty.kvf",
       799,
       2,
       2,
       {"  799 1 field header 1 bytes 199-199: 10 -> a0", "  800 1 past the records: 11 -> a1"}},
      {"zero.KVB", 1100, 2, 2, {"  1100 2 memo bytes 1100-1101: 1011 -> a0a1"}},
      {"notes.kvf", 10, 2, 2, {"  10 2 bytes 10-11: 1011 -> a0a1"}},
      {"missing.kvf", 10, 1, 1, {"  10 1 bytes 10-10: 10 -> a0"}},
  };
  for (const NamingCase& c : cases) {
    // Labels any failure with the file and offset, since every case runs in one test.
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.offset));
    EXPECT_EQ(RangeLines(c.file, c.offset, c.old_size, c.new_size), c.lines);
  }
}

// Every field of a header changed at once: each named where it lies.
TEST_F(ChangeListTest, NamesEveryHeaderField) {
  std::vector<std::string> places;
  // The whole 400-byte header changes at once. Unnamed stretches longer than 64 bytes are split
  // into 64-byte lines: 89–152, 153–216 and so on, down to the 11 bytes 345–355.
  for (const std::string& line : RangeLines("T.kvf", 0, 400, 400)) {
    // Keeps only "offset length name" because the byte values are already covered by the other
    // test.
    places.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(places, (std::vector<std::string>{
                        "  0 16 Signature",
                        "  16 8 header bytes 16-23",
                        "  24 4 RecordCount",
                        "  28 4 header bytes 28-31",
                        "  32 4 FirstRecordOffset",
                        "  36 4 RecordLength",
                        "  40 16 header bytes 40-55",
                        "  56 20 PasswordMarker",
                        "  76 4 header bytes 76-79",
                        "  80 4 NextAutoinc",
                        "  84 4 header bytes 84-87",
                        "  88 1 TableFlags",
                        "  89 64 header bytes 89-152",
                        "  153 64 header bytes 153-216",
                        "  217 64 header bytes 217-280",
                        "  281 64 header bytes 281-344",
                        "  345 11 header bytes 345-355",
                        "  356 2 ClearPrefixLength",
                        "  358 2 FieldCount",
                        "  360 8 RowVersion",
                        "  368 32 header bytes 368-399",
                    }));
}

TEST_F(ChangeListTest, ListsLengthsAndErrorsPerFile) {
  // Shrinking 878 to 875 with no ranges prints only a length line, yet the summary counts 3 bytes:
  // the ones cut off.
  FileChanges cut{dir_ / "T.kvf", 878, 875, {}, {}};
  // The error line comes before the ranges. The added bytes at 1300 fall in block 10 at bytes
  // 20–21 (1300 − 1280), with "-" for the old side.
  FileChanges grown{dir_ / "T.KVB", 1300, 1302, {}, "the original bytes could not be read"};
  grown.ranges.push_back({1300, {}, {0xab, 0xcd}});
  // Newline, backslash and 0x7f are escaped as \x0a, \x5c and \x7f, while the UTF-8 bytes of é
  // pass through unchanged.
  FileChanges odd_name{"dir/a\nb\\c\x7f\xc3\xa9.kvf", 10, 10, {}, {}};
  odd_name.ranges.push_back({1, {0x00}, {0xff}});
  std::ostringstream out;
  WriteChangeList(out, {cut, grown, odd_name}, RealFileSystem());
  EXPECT_EQ(Lines(out.str()), (std::vector<std::string>{
                                  "corvex change list",
                                  "file " + Listed(dir_ / "T.kvf"),
                                  "  length 878 -> 875",
                                  "file " + Listed(dir_ / "T.KVB"),
                                  "  length 1300 -> 1302",
                                  "  error: the original bytes could not be read",
                                  "  1300 2 memo block 10 bytes 20-21: - -> abcd",
                                  "file dir/a\\x0ab\\x5cc\\x7f\xc3\xa9.kvf",
                                  "  1 1 bytes 1-1: 00 -> ff",
                              }));

  std::ostringstream summary;
  WriteChangeSummary(summary, {cut, grown, odd_name});
  EXPECT_EQ(summary.str(), "corvex: dry run: " + Listed(dir_ / "T.kvf") +
                               ": 3 bytes would change\n"
                               "corvex: dry run: " +
                               Listed(dir_ / "T.KVB") +
                               ": 2 bytes would change\n"
                               "corvex: dry run: dir/a\\x0ab\\x5cc\\x7f\xc3\xa9.kvf: 1 byte would "
                               "change\n");
  // 3 cut bytes, 2 added bytes and 1 changed byte give 6.
  EXPECT_EQ(ChangedBytes(std::vector<FileChanges>{cut, grown, odd_name}), 6u);
  std::ostringstream none;
  WriteChangeSummary(none, {});
  EXPECT_EQ(none.str(), "corvex: dry run: no file would change\n");
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

// Written from the overlay file by file, a run much longer than what is held
// at once, one that grows the file and one beside it come out line for line
// as the list of the whole runs does; so does the summary. Every page spills
// to the temporary file here.
TEST(StreamedChangeList, IsTheListOfTheWholeRuns) {
  TempDir dir;
  const std::string path = dir / "t.kvf";
  // Makes a 3 MiB file (3 << 20) so the changed run spans more than one 1 MiB comparison chunk.
  const size_t size = 3 << 20;
  std::vector<uint8_t> bytes = Filled(size, 0);
  ASSERT_TRUE(testing::WriteBytes(path, bytes));
  // With a memory limit of 0, Add never keeps a page in memory, so each page goes to the temporary
  // file and HeldBytes stays 0.
  OverlayFileSystem overlay(RealFileSystem(), 0);
  {
    // The handle is closed at the end of this block, so Compare has to reopen the file underneath
    // before listing.
    auto file = overlay.Open(path, OpenMode::kReadWrite);
    ASSERT_TRUE(file);
    // The changed run is 1001 to 2621517, which is 2620516 bytes, the size checked below.
    // Comparison pieces of it must be joined back into one range.
    for (size_t i = 1001; i < (5 << 19) + 77; ++i) bytes[i] ^= 0x5A;
    // Offsets 2621517 and 2621518 stay unchanged, so this flipped byte is a second range of its
    // own.
    bytes[(5 << 19) + 79] ^= 1;
    // Grows the file by 1572869 bytes of 0x11, which become the third range since added bytes
    // never join a changed run.
    bytes.resize(size + (3 << 19) + 5, 0x11);
    ASSERT_TRUE(SeekTo(*file, 0));
    // Writes the whole buffer. Pages whose bytes match the ones beneath take no page, so only
    // changed pages are stored.
    ASSERT_EQ(file->Write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    std::vector<uint8_t> back(bytes.size());
    ASSERT_TRUE(ReadFullyAt(*file, 0, back.data(), back.size()));
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(overlay.HeldBytes(), 0u);
  std::ostringstream whole;
  std::ostringstream whole_summary;
  const std::vector<FileChanges> changes = overlay.Changes();
  WriteChangeList(whole, changes, RealFileSystem());
  WriteChangeSummary(whole_summary, changes);
  std::ostringstream streamed;
  std::ostringstream streamed_summary;
  // ChangedFiles gives lengths and byte counts without ranges. The streamed WriteChangeList
  // fetches each file's pieces from the overlay instead.
  const std::vector<FileChanges> files = overlay.ChangedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ranges.empty());
  WriteChangeList(streamed, files, overlay, RealFileSystem());
  WriteChangeSummary(streamed_summary, files);
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].ranges.size(), 3u);
  EXPECT_EQ(changes[0].ranges[0].new_bytes.size(), (5u << 19) + 77 - 1001);
  EXPECT_EQ(streamed.str(), whole.str());
  EXPECT_EQ(streamed_summary.str(), whole_summary.str());
  // About 40946 lines for the run plus 24577 for the growth, at 64 bytes a line, which is more
  // than 60000.
  EXPECT_GT(Lines(streamed.str()).size(), 60000u);
}

}  // namespace
}  // namespace corvex
