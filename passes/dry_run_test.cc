// A dry run of the fix over the bundled samples changes no file, and the
// changes it lists are exactly the bytes a real fix then changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "passes/memo_check.h"
#include "platform/environment.h"
#include "run/run_state.h"
#include "safety/change_list.h"
#include "safety/overlay_file_system.h"
#include "table/table_files.h"
#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::ReadBytes;
using testing::RecordingFrontEnd;
using testing::TempDir;

using Snapshot = std::map<std::string, std::vector<uint8_t>>;

// Every file of `dir` by name, with its bytes.
Snapshot Take(const std::string& dir) {
  // Lists only the top level of `dir`, keyed by bare file name, so two copies in different
  // directories give comparable snapshots.
  Snapshot files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] = ReadBytes(entry.path().string());
  }
  return files;
}

// The changes between two snapshots by name, worked out byte by byte.
std::map<std::string, FileChanges> Diff(const Snapshot& before, const Snapshot& after) {
  // Every name in `before` must also be in `after`, or at() throws. Files whose bytes are equal
  // are left out, so the result holds only files that changed.
  std::map<std::string, FileChanges> diff;
  for (const auto& [name, old_bytes] : before) {
    const std::vector<uint8_t>& new_bytes = after.at(name);
    if (old_bytes == new_bytes) continue;
    FileChanges& file = diff[name];
    file.old_length = old_bytes.size();
    file.new_length = new_bytes.size();
    for (size_t i = 0; i < std::min(old_bytes.size(), new_bytes.size()); ++i) {
      if (old_bytes[i] == new_bytes[i]) continue;
      // A range starts at a differing byte whose predecessor matched, and later differing bytes
      // extend it. For example, old 01 02 03 04 against new 01 09 08 04 gives one range at offset
      // 1, with old 02 03 and new 09 08.
      if (i == 0 || old_bytes[i - 1] == new_bytes[i - 1]) file.ranges.push_back({i, {}, {}});
      file.ranges.back().old_bytes.push_back(old_bytes[i]);
      file.ranges.back().new_bytes.push_back(new_bytes[i]);
    }
    // Growth becomes a range at the old length with no old bytes. A shrink adds no range and shows
    // only in the two lengths.
    if (new_bytes.size() > old_bytes.size()) {
      file.ranges.push_back(
          {old_bytes.size(), {}, {new_bytes.begin() + old_bytes.size(), new_bytes.end()}});
    }
  }
  return diff;
}

// "-" means no bytes. Otherwise each pair of hex digits is one byte, and an odd trailing digit is
// dropped by the loop bound.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Reads a change list back: per file name, its lengths and its ranges, the
// lines of one run joined again. Fails the test on a line it cannot place.
std::map<std::string, FileChanges> Parse(const std::string& text) {
  std::map<std::string, FileChanges> files;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  // The list must open with this header line.
  EXPECT_EQ(line, "corvex change list");
  FileChanges* file = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("file ", 0) == 0) {
      // Files are keyed by bare name so the result matches Diff's keys, whatever directory the
      // list names.
      file = &files[std::filesystem::path(line.substr(5)).filename().string()];
      continue;
    }
    // Every line under a file line is indented two spaces, and none may come before the first file
    // line.
    if (file == nullptr || line.rfind("  ", 0) != 0) {
      ADD_FAILURE() << "a line out of place: " << line;
      continue;
    }
    std::istringstream fields(line);
    // A length line reads "  length OLD -> NEW" and fills both lengths of the current file.
    if (line.rfind("  length ", 0) == 0) {
      std::string word, arrow;
      fields >> word >> file->old_length >> arrow >> file->new_length;
      EXPECT_TRUE(fields && arrow == "->") << line;
      continue;
    }
    // Any other line is a change line. Before ": " it starts with an offset and a byte count;
    // after it come the old hex, "->", and the new hex.
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "a line out of place: " << line;
      continue;
    }
    uint64_t offset = 0;
    uint64_t count = 0;
    fields >> offset >> count;
    std::istringstream hex(line.substr(colon + 2));
    std::string old_hex, arrow, new_hex;
    hex >> old_hex >> arrow >> new_hex;
    EXPECT_TRUE(fields && hex && arrow == "->") << line;
    const std::vector<uint8_t> old_bytes = FromHex(old_hex);
    const std::vector<uint8_t> new_bytes = FromHex(new_hex);
    // The count is the number of new bytes on the line.
    EXPECT_EQ(new_bytes.size(), count) << line;
    std::vector<ChangedRange>& ranges = file->ranges;
    // A line joins the previous range when it starts where that range's new bytes end and both
    // have old bytes, or neither has. For example, a range at 100 with 4 new bytes absorbs a line
    // at 104. This rebuilds Diff's one-range-per-run form.
    const bool continues = !ranges.empty() &&
                           ranges.back().offset + ranges.back().new_bytes.size() == offset &&
                           ranges.back().old_bytes.empty() == old_bytes.empty();
    if (!continues) ranges.push_back({offset, {}, {}});
    ranges.back().old_bytes.insert(ranges.back().old_bytes.end(), old_bytes.begin(),
                                   old_bytes.end());
    ranges.back().new_bytes.insert(ranges.back().new_bytes.end(), new_bytes.begin(),
                                   new_bytes.end());
  }
  return files;
}

// Whether some line of `text` holds every one of `parts`.
bool SomeLineHas(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return line.find(part) != std::string::npos;
        })) {
      return true;
    }
  }
  return false;
}

void ExpectSame(const std::map<std::string, FileChanges>& got,
                const std::map<std::string, FileChanges>& expected, bool lengths) {
  // An ASSERT here ends only this helper, so the caller's later checks still run.
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    const FileChanges& file = got.at(name);
    // With `lengths` false, lengths are compared only for files whose expected size changed.
    if (lengths || want.old_length != want.new_length) {
      EXPECT_EQ(file.old_length, want.old_length);
      EXPECT_EQ(file.new_length, want.new_length);
    }
    ASSERT_EQ(file.ranges.size(), want.ranges.size());
    for (size_t i = 0; i < want.ranges.size(); ++i) {
      EXPECT_EQ(file.ranges[i].offset, want.ranges[i].offset) << i;
      EXPECT_EQ(file.ranges[i].old_bytes, want.ranges[i].old_bytes) << i;
      EXPECT_EQ(file.ranges[i].new_bytes, want.ranges[i].new_bytes) << i;
    }
  }
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // Searching resumes past the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One copy of the samples and a run over it: the check pass, then the fix
// pass answered as `fix --truncate` with every backup declined.
struct SampleRun {
  // Builds a fresh sample set in its own temporary directory, with the generator's output
  // discarded. Every backup offer is declined and every extra-bytes question is answered yes.
  explicit SampleRun(bool archive_bits) {
    dir = root / "samples";
    const std::string command =
        std::string("'") + CORVEX_SAMPLES_PROGRAM + "' '" + dir + "' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    state.SelectDir = dir;
    state.ClearOptionBits = archive_bits;
    state.LogInfo.LogFileName = root / "corvex.log";
    front_end.answers[Prompt::kBackupOffer] = false;
    front_end.answers[Prompt::kExtraBytes] = true;
    std::ifstream passwords(CORVEX_SAMPLE_PASSWORDS);
    // Password lines are NAME=password, with names upper-cased. Lines without '=' are skipped, and
    // the file must yield exactly two entries.
    for (std::string line; std::getline(passwords, line);) {
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string name = line.substr(0, equals);
      std::transform(name.begin(), name.end(), name.begin(), ::toupper);
      front_end.passwords[name] = line.substr(equals + 1);
    }
    EXPECT_EQ(front_end.passwords.size(), 2u);
  }

  void CheckAndFix(FileSystem& fs) {
    state.FileList = ListTableFiles(dir);
    RunCheckPass(state, fs, front_end);
    // The selection is copied before the fix pass, which deselects what it repairs.
    for (const ListEntry& entry : state.FixFiles) {
      if (entry.selected) faulty.push_back(entry.name);
    }
    // The log's size after the check marks where the fix's part begins, for FixLog.
    check_log = testing::ReadText(state.LogInfo.LogFileName).size();
    RunFixPass(state, fs, front_end);
  }

  std::string FixLog() const {
    // The run's directory becomes "DIR", so logs from separate temporary copies compare equal.
    return Replaced(testing::ReadText(state.LogInfo.LogFileName).substr(check_log), dir, "DIR");
  }

  TempDir root;
  std::string dir;
  RunState state;
  RecordingFrontEnd front_end;
  std::vector<std::string> faulty;  // entries the check pass selected
  size_t check_log = 0;
};

class DryRunOfTheSamples : public ::testing::TestWithParam<bool> {};

// The parameter chooses whether archive bits are cleared.
TEST_P(DryRunOfTheSamples, ChangesNothingAndListsWhatTheFixChanges) {
  SampleRun dry(GetParam());
  const Snapshot untouched = Take(dry.dir);
  ASSERT_GT(untouched.size(), 10u);
  // The overlay takes every write of the dry run, so the directory must stay byte-identical.
  OverlayFileSystem overlay(RealFileSystem());
  dry.CheckAndFix(overlay);
  EXPECT_EQ(Take(dry.dir), untouched);
  const std::vector<FileChanges> changes = overlay.Changes();

  SampleRun real(GetParam());
  const Snapshot before = Take(real.dir);
  // A second generation must reproduce the same bytes, or the two runs are not comparable.
  ASSERT_EQ(before, untouched);
  real.CheckAndFix(RealFileSystem());
  const std::map<std::string, FileChanges> fixed = Diff(before, Take(real.dir));

  std::map<std::string, FileChanges> listed;
  for (const FileChanges& file : changes) {
    // Each listed change must lie in the dry run's own directory and carry no error.
    EXPECT_EQ(std::filesystem::path(file.path).parent_path(), dry.dir);
    EXPECT_EQ(file.error, "");
    listed[std::filesystem::path(file.path).filename().string()] = file;
  }
  // Lengths are compared for every file, so the overlay's list must equal the real byte diff
  // exactly.
  ExpectSame(listed, fixed, true);

  // Every faulty sample was fixed, in one of its files.
  ASSERT_GE(dry.faulty.size(), 4u);
  for (const std::string& entry : dry.faulty) {
    // The fix may touch only the memo file, so either file's presence in the diff counts.
    const std::string table = ResolvePath(dry.dir + "/" + entry);
    const std::string memo = ResolvePath(MemoPathFor(dry.dir + "/" + entry));
    const auto name = [](const std::string& path) {
      return std::filesystem::path(path).filename().string();
    };
    EXPECT_TRUE(fixed.count(name(table)) + fixed.count(name(memo)) > 0) << entry;
  }

  // The dry run said and logged what the real fix said and logged.
  EXPECT_EQ(dry.FixLog(), real.FixLog());
  // Both runs must have asked the same questions in the same order.
  EXPECT_EQ(dry.front_end.questions, real.front_end.questions);
  ASSERT_EQ(dry.state.FixFiles.size(), real.state.FixFiles.size());
  for (size_t i = 0; i < dry.state.FixFiles.size(); ++i) {
    EXPECT_EQ(dry.state.FixFiles[i].text(), real.state.FixFiles[i].text());
    EXPECT_EQ(dry.state.FixFiles[i].reasons, real.state.FixFiles[i].reasons);
  }

  // The text, read back, is the same list.
  std::ostringstream text;
  // Writes the in-memory overlay's changes as text, for the comparisons below.
  WriteChangeList(text, changes, RealFileSystem());
  // So is the list of a dry run that holds no page in memory, written file
  // by file from the overlay.
  SampleRun spilled(GetParam());
  // With 0 the overlay keeps nothing in memory, which HeldBytes then confirms.
  OverlayFileSystem on_disk(RealFileSystem(), 0);
  spilled.CheckAndFix(on_disk);
  EXPECT_EQ(on_disk.HeldBytes(), 0u);
  std::ostringstream streamed;
  WriteChangeList(streamed, on_disk.ChangedFiles(), on_disk, RealFileSystem());
  // The streamed list must match the in-memory one once the directories are masked.
  EXPECT_EQ(Replaced(streamed.str(), spilled.dir, "DIR"), Replaced(text.str(), dry.dir, "DIR"));
  // Length lines are compared only where the size changed.
  ExpectSame(Parse(text.str()), fixed, false);
  const std::string list = text.str();
  EXPECT_NE(list.find(" NextAutoinc: 09 -> 10\n"), std::string::npos) << list;
  EXPECT_NE(list.find(" record 7 deleted byte: 10 -> 00\n"), std::string::npos) << list;
  EXPECT_NE(list.find(" memo root NextBlock: "), std::string::npos) << list;
  EXPECT_TRUE(SomeLineHas(list, {" memo block ", " bytes 0-", ": - -> "})) << list;
  // Ten records of 32 bytes after 1,000 bytes of headers, and 7 bytes cut.
  EXPECT_NE(list.find("/torn.kvf\n  length 1327 -> 1320\n"), std::string::npos) << list;
  // This line appears only when archive bits are cleared.
  if (GetParam()) {
    EXPECT_NE(list.find(" record 3 deleted byte: 04 -> 00\n"), std::string::npos) << list;
  }
}

// The cases are named "Counted" when archive bits are cleared and "Ignored" when they are kept.
INSTANTIATE_TEST_SUITE_P(ArchiveBits, DryRunOfTheSamples, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Counted" : "Ignored"; });

}  // namespace
}  // namespace corvex
