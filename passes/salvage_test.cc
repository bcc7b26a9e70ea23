/*
 * Tests SalvageTable on tables built by MakeShapedTable and damaged by DamageForSalvage, all kept
 * in a MemoryFileSystem. The SalvageRun fixture places the damaged files under in/, an optional
 * template under old/, and salvages into out/, keeping the report and the outputs for checking.
 * The tests check that every damage family gives back the sound files, and that refusals for an
 * ambiguous record length, a taken output name or missing encryption inputs write nothing. They
 * also check that sources are only read, that interrupts leave no files, and that rebuilt counters
 * cover the records' largest values.
 */
#include "passes/salvage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "passes/salvage_writer.h"
#include "platform/byte_order.h"
#include "testing/fault_file.h"
#include "testing/memory_file_system.h"
#include "testing/recording_front_end.h"
#include "testing/salvage_damage_writer.h"
#include "testing/table_writer.h"

namespace corvex {
namespace {

using testing::DamageForSalvage;
using testing::Fault;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::MakeShapedTable;
using testing::MemoryFileSystem;
using testing::RecordingFrontEnd;
using testing::SalvageCase;
using testing::SalvageDamage;
using testing::TableBuilder;
using testing::TableFiles;
using testing::TableShape;

// A small table with counters, text and two memo fields (version 0, B = 64).
TableShape SmallShape() {
  TableShape shape;
  shape.record_length = 60;
  shape.fields = 5;
  shape.records = 40;
  shape.counters = true;
  shape.memo_fields = 2;
  shape.block_size = 64;
  // About a tenth of the records are deleted, so the salvage must also carry deleted records
  // through unchanged.
  shape.deleted_percent = 10;
  return shape;
}

// One salvage run: its in-memory file system, its front end, the template read from old/, and the
// report and file names SalvageTable was given.
struct SalvageRun {
  MemoryFileSystem fs;
  RecordingFrontEnd front_end;
  SalvageTemplate model;
  SalvageReport report;
  SalvageFiles files;

  // A memo file is stored only when the table has a memo name.
  void Put(const std::string& dir, const TableFiles& t) {
    fs.Put(dir + t.table_name, t.table.data(), t.table.size());
    if (!t.memo_name.empty()) fs.Put(dir + t.memo_name, t.memo.data(), t.memo.size());
  }
  // Salvages in/NAME into out/, with the template old/NAME when given.
  void Salvage(const TableFiles& damaged, const std::string& password,
               const TableFiles* old = nullptr, FileSystem* through = nullptr) {
    Put("in/", damaged);
    bool have_model = false;
    if (old != nullptr) {
      Put("old/", *old);
      std::string error;
      // The template is read from its own copy under old/; a failure stops the test with the error
      // text.
      have_model = ReadSalvageTemplate(fs, "old/" + old->table_name, &model, &error);
      ASSERT_TRUE(have_model) << error;
    }
    files.name = damaged.table_name;
    files.table_path = "in/" + damaged.table_name;
    files.memo_path = damaged.memo_name.empty() ? "" : "in/" + damaged.memo_name;
    files.out_table = "out/" + damaged.table_name;
    files.out_memo = "out/" + damaged.memo_name;
    // When `through` is given, SalvageTable uses it (for example a FaultFileSystem wrapping fs),
    // while the checks still read fs directly.
    SalvageContext context{through != nullptr ? *through : fs, front_end, password,
                           have_model ? &model : nullptr};
    report = SalvageTable(context, files);
  }
  const std::vector<uint8_t>* Out() const { return fs.Find(files.out_table); }
  const std::vector<uint8_t>* OutMemo() const { return fs.Find(files.out_memo); }
  // Looks for the temporary name that TemporaryNameFor gives with index 0 for each output.
  bool AnyTemporary() const {
    return fs.Find(TemporaryNameFor(files.out_table, 0)) != nullptr ||
           fs.Find(TemporaryNameFor(files.out_memo, 0)) != nullptr;
  }
};

// Every family on the small table: the salvage gives back the sound files
// byte for byte (a cut file: its whole records, counted in the header).
class SalvageFamilyTest : public ::testing::TestWithParam<SalvageDamage> {};

TEST_P(SalvageFamilyTest, GivesBackTheSoundFiles) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  ASSERT_FALSE(sound.memo_name.empty());
  const SalvageCase c = DamageForSalvage(shape, 7, sound, GetParam(), 11);
  SalvageRun run;
  run.Salvage(c.damaged, "", c.model ? &*c.model : nullptr);
  ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
  ASSERT_NE(run.Out(), nullptr);
  std::vector<uint8_t> expected = sound.table;
  // When the damage cuts the file, the sound table is cut to the first record's offset (read from
  // byte 32) plus its whole records, and the record count at byte 24 is set to match.
  if (c.whole_records != shape.records) {
    const uint64_t first = GetU32LE(&expected[32]);
    expected.resize(first + uint64_t{c.whole_records} * shape.record_length);
    PutU32LE(&expected[24], c.whole_records);
    // A cut file leaves bytes past its last whole record, and the report must count them.
    EXPECT_NE(run.report.trailing_bytes, 0u);
  }
  // A header overwritten with random bytes keeps the bytes nobody reads and
  // counters that are not too low; a template gives its own.
  const bool exact =
      GetParam() != SalvageDamage::kHeaderRandom && GetParam() != SalvageDamage::kHeadersZeroedMore;
  if (exact) {
    EXPECT_EQ(*run.Out(), expected);
  } else {
    const std::vector<uint8_t>& out = *run.Out();
    ASSERT_EQ(out.size(), expected.size());
    // Everything after the header must match exactly; the header is then compared field by field.
    EXPECT_TRUE(
        std::equal(out.begin() + kTableHeaderSize, out.end(), expected.begin() + kTableHeaderSize));
    TableHeader got;
    TableHeader want;
    std::copy(out.begin(), out.begin() + kTableHeaderSize, got.data());
    std::copy(expected.begin(), expected.begin() + kTableHeaderSize, want.data());
    EXPECT_TRUE(got.HasSignature());
    EXPECT_EQ(got.RecordLength(), want.RecordLength());
    EXPECT_EQ(got.RecordCount(), want.RecordCount());
    EXPECT_EQ(got.FirstRecordOffset(), want.FirstRecordOffset());
    EXPECT_EQ(got.FieldCount(), want.FieldCount());
    // The rebuilt autoincrement may fall up to one below the sound header's value; the rowversion
    // may not fall below it at all.
    EXPECT_GE(got.NextAutoinc(), want.NextAutoinc() - 1);
    EXPECT_GE(got.RowVersion(), want.RowVersion());
    // The salvaged header carries neither encryption flag, since these tables are plain.
    EXPECT_EQ(got.TableFlags() & (kTableEncrypted | kTableFieldHeadersEncrypted), 0);
  }
  ASSERT_NE(run.OutMemo(), nullptr);
  EXPECT_EQ(*run.OutMemo(), sound.memo);
  // No record had its flags reset in any of these runs.
  EXPECT_EQ(run.report.reset_count, 0u);
  EXPECT_FALSE(run.AnyTemporary());
}

INSTANTIATE_TEST_SUITE_P(Families, SalvageFamilyTest, ::testing::ValuesIn(testing::kSalvageDamages),
                         [](const ::testing::TestParamInfo<SalvageDamage>& info) {
                           // gtest names may hold only letters, digits and underscores, so every
                           // other character of the damage name is dropped.
                           std::string name;
                           for (char ch : std::string(testing::SalvageDamageName(info.param))) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

// A table of zeros fits many record lengths: it is refused, and the reason
// names them.
TEST(SalvageTest, AmbiguousRecordLengthIsRefusedWithItsCandidates) {
  TableBuilder t(20);
  t.AddField(1, 5);
  for (int i = 0; i < 8; ++i) t.AddRecord();
  TableFiles files;
  files.table_name = "Zeros.kvf";
  files.table = t.Build();
  // With the header zeroed, the record length must be inferred from the records, and all-zero
  // records fit many lengths.
  std::fill(files.table.begin(), files.table.begin() + kTableHeaderSize, 0);
  SalvageRun run;
  run.Salvage(files, "");
  EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
  EXPECT_EQ(run.report.reason.rfind("record length ambiguous: candidates ", 0), 0u)
      << run.report.reason;
  // The real length, 20, must appear among the listed candidates.
  EXPECT_NE(run.report.reason.find("20"), std::string::npos) << run.report.reason;
  EXPECT_EQ(run.Out(), nullptr);
  EXPECT_FALSE(run.AnyTemporary());
}

// A file under an output name is never replaced, and nothing is left behind.
TEST(SalvageTest, ExistingOutputIsRefusedBeforeAnythingIsWritten) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 3);
  // Runs once with the table's output name taken and once with the memo's.
  for (const bool memo_taken : {false, true}) {
    SalvageRun run;
    const std::vector<uint8_t> mine = {1, 2, 3};
    const std::string taken = "out/" + (memo_taken ? sound.memo_name : sound.table_name);
    run.fs.Put(taken, mine.data(), mine.size());
    run.Salvage(sound, "");
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
    EXPECT_NE(run.report.reason.find("exists"), std::string::npos) << run.report.reason;
    ASSERT_NE(run.fs.Find(taken), nullptr);
    // The file already there keeps its own bytes, and the other output is never created.
    EXPECT_EQ(*run.fs.Find(taken), mine);
    EXPECT_EQ(memo_taken ? run.Out() : run.OutMemo(), nullptr);
    EXPECT_FALSE(run.AnyTemporary());
  }
}

// The sources are opened for reading only, the damaged ones as the sound.
TEST(SalvageTest, SourcesAreNeverOpenedForWriting) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 5);
  for (SalvageDamage damage : {SalvageDamage::kHeaderZeroed, SalvageDamage::kMemoRootZeroed}) {
    const SalvageCase c = DamageForSalvage(shape, 5, sound, damage, 9);
    SalvageRun run;
    FaultFileSystem faults(run.fs);
    // A Pending fault after the run means it was never triggered, so neither source was ever
    // opened for writing.
    faults.Add(Fault{FaultOp::kOpenForWriting, "in/" + c.damaged.table_name});
    faults.Add(Fault{FaultOp::kOpenForWriting, "in/" + c.damaged.memo_name});
    run.Salvage(c.damaged, "", nullptr, &faults);
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    EXPECT_TRUE(faults.Pending(FaultOp::kOpenForWriting, "in/" + c.damaged.table_name));
    EXPECT_TRUE(faults.Pending(FaultOp::kOpenForWriting, "in/" + c.damaged.memo_name));
    // The damaged source keeps exactly its damaged bytes.
    EXPECT_EQ(*run.fs.Find("in/" + c.damaged.table_name), c.damaged.table);
  }
}

// An interrupt at any point leaves neither temporary files nor a final one.
TEST(SalvageTest, InterruptLeavesNothingBehind) {
  TableShape shape = SmallShape();
  // Sixty thousand records give the run many points at which to poll, so each tested poll count
  // lands at a different point.
  shape.records = 60000;  // several chunks of records
  const TableFiles sound = MakeShapedTable(shape, 4);
  const SalvageCase c = DamageForSalvage(shape, 4, sound, SalvageDamage::kMemoRootZeroed, 2);
  for (int polls : {0, 1, 2, 4, 6}) {
    SalvageRun run;
    // The front end reports an interrupt after this many polls; 0 interrupts at the first poll.
    run.front_end.interrupt_after_polls = polls;
    run.Salvage(c.damaged, "");
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kInterrupted) << polls;
    EXPECT_EQ(run.Out(), nullptr) << polls;
    EXPECT_EQ(run.OutMemo(), nullptr) << polls;
    EXPECT_FALSE(run.AnyTemporary()) << polls;
  }
}

// Encrypted tables whose header is destroyed: the marker must come from a
// template, the password must be given.
TEST(SalvageTest, EncryptedTableNeedsPasswordAndMarker) {
  TableShape shape = SmallShape();
  shape.encrypted = true;
  shape.clear_prefix = 3;
  const TableFiles sound = MakeShapedTable(shape, 8);
  ASSERT_FALSE(sound.password.empty());
  const SalvageCase zeroed = DamageForSalvage(shape, 8, sound, SalvageDamage::kHeaderZeroed, 1);
  // With its header intact the table needs only the right password, also
  // where its field headers are enciphered too.
  TableShape sealed_shape = shape;
  sealed_shape.field_headers_encrypted = true;
  const TableFiles sealed = MakeShapedTable(sealed_shape, 8);
  // A table whose header is intact, even one with enciphered field headers, is refused without the
  // password or with a wrong one, and each refusal gives its exact reason.
  for (const auto& [password, reason] :
       {std::pair<std::string, std::string>{"", "encrypted; give --password"},
        {"wrong", "wrong password"}}) {
    SalvageRun run;
    run.Salvage(sealed, password);
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
    EXPECT_EQ(run.report.reason, reason);
  }
  // A ten-record table of the same shape and seed serves as the template; the "=" case shows that
  // its marker verifies the sound table's password.
  const TableFiles older = MakeShapedTable(
      [&] {
        TableShape fewer = shape;
        fewer.records = 10;
        return fewer;
      }(),
      8);
  struct Case {
    const char* password;
    bool with_template;
    const char* reason;  // empty: salvaged whole
  };
  const Case cases[] = {
      {"", false, "encrypted; give --password"},
      {"", true, "encrypted; give --password"},
      {"x", false, "password marker lost; give --template"},
      {"wrong", true, "wrong password (the template's marker does not verify it)"},
      {"=", true, ""},
  };
  for (const Case& k : cases) {
    // "=" stands for the sound table's own password.
    const std::string password = std::string(k.password) == "=" ? sound.password : k.password;
    SalvageRun run;
    run.Salvage(zeroed.damaged, password, k.with_template ? &older : nullptr);
    // An empty reason means the case must succeed; any other reason must be the exact refusal
    // text, with no output written.
    if (*k.reason != '\0') {
      EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused) << password;
      EXPECT_EQ(run.report.reason, k.reason) << password;
      EXPECT_EQ(run.Out(), nullptr);
      continue;
    }
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    // With the template's marker and the right password, the sound table comes back byte for byte.
    EXPECT_EQ(*run.Out(), sound.table);
  }
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

// Counters rebuilt from the records never fall below their largest value,
// also where the largest + 1 would wrap.
TEST(SalvageTest, RebuiltCountersCoverTheLargestValues) {
  struct Case {
    uint32_t largest_autoinc;
    uint32_t next_autoinc;
  };
  // In the second case the largest value is 0xFFFFFFFF, and the salvage keeps the counter there
  // rather than wrapping it to 0 as the fix pass's repair does.
  for (const Case& c : {Case{41, 42}, Case{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    TableBuilder t(24);
    t.AddField(kFieldAutoinc, 5).AddField(kFieldRowVersion, 9).AddField(1, 17);
    for (uint32_t i = 0; i < 30; ++i) {
      std::vector<uint8_t>& r = t.AddRecord();
      // Record 7 holds the largest autoincrement; the others hold 1 to 30, all below it.
      PutU32LE(&r[5], i == 7 ? c.largest_autoinc : i + 1);
      // Rowversions rise by 3 per record, so the largest is 5000 + 3 * 29 in the last record.
      PutU64LE(&r[9], 5000 + 3 * i);
      // The text field gets varied letters, unlike the all-zero records that the ambiguous-length
      // test shows are refused.
      for (uint32_t k = 17; k < 24; ++k) r[k] = static_cast<uint8_t>('a' + (i * 7 + k) % 26);
    }
    TableFiles files;
    files.table_name = "Counted.kvf";
    files.table = t.Build();
    // The header is zeroed, so both counters must be rebuilt from the records alone.
    std::fill(files.table.begin(), files.table.begin() + kTableHeaderSize, 0);
    SalvageRun run;
    run.Salvage(files, "");
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    TableHeader out;
    std::copy(run.Out()->begin(), run.Out()->begin() + kTableHeaderSize, out.data());
    EXPECT_EQ(out.NextAutoinc(), c.next_autoinc);
    EXPECT_EQ(out.RowVersion(), 5000u + 3 * 29);
  }
}

}  // namespace
}  // namespace corvex
