#include "salvage/salvage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "crypt/table_cipher.h"
#include "platform/byte_order.h"
#include "run/log_file.h"
#include "salvage/salvage_log.h"
#include "salvage/salvage_writer.h"
#include "testing/fault_file.h"
#include "testing/memory_file_system.h"
#include "testing/pass_fixture.h"
#include "testing/recording_front_end.h"
#include "testing/salvage_damage_writer.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::DamageForSalvage;
using testing::Fault;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::MakeShapedTable;
using testing::MemoryFileSystem;
using testing::ReadText;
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
  shape.deleted_percent = 10;
  return shape;
}

// The offset of the first memo field in a table's plain field headers.
uint32_t FirstMemoOffset(const std::vector<uint8_t>& table) {
  for (uint32_t k = 0; k < GetU16LE(&table[358]); ++k) {
    const uint8_t* field = &table[kFieldHeadersOffset + k * kFieldHeaderSize];
    const uint16_t type = GetU16LE(field + 129);
    if (type >= 5 && type <= 7) return GetU32LE(field + 131);
  }
  return 0;
}

// The report's facts, a line each, as the log block shows them.
std::string FactsText(const SalvageReport& report) {
  std::string text;
  for (const SalvageFact& fact : SalvageFacts(report)) text += fact.text + "\n";
  return text;
}

struct SalvageRun {
  MemoryFileSystem fs;
  RecordingFrontEnd front_end;
  SalvageTemplate model;
  SalvageReport report;
  SalvageFiles files;
  Log* log = nullptr;

  void Put(const std::string& dir, const TableFiles& t) {
    fs.Put(dir + t.table_name, t.table.data(), t.table.size());
    if (!t.memo_name.empty()) fs.Put(dir + t.memo_name, t.memo.data(), t.memo.size());
  }
  // Salvages in/NAME into out/, with the template old/NAME when given.
  void Salvage(const TableFiles& damaged, const std::string& password,
               const TableFiles* old = nullptr, FileSystem* through = nullptr,
               std::optional<uint32_t> record_length = std::nullopt,
               std::optional<uint32_t> block_size = std::nullopt) {
    Put("in/", damaged);
    bool have_model = false;
    if (old != nullptr) {
      Put("old/", *old);
      std::string error;
      have_model = ReadSalvageTemplate(fs, "old/" + old->table_name, &model, &error);
      ASSERT_TRUE(have_model) << error;
    }
    files.name = damaged.table_name;
    files.table_path = "in/" + damaged.table_name;
    files.memo_path = damaged.memo_name.empty() ? "" : "in/" + damaged.memo_name;
    files.out_table = "out/" + damaged.table_name;
    files.out_memo = "out/" + damaged.memo_name;
    SalvageContext context{through != nullptr ? *through : fs,
                           front_end,
                           password,
                           have_model ? &model : nullptr,
                           log,
                           record_length,
                           block_size};
    report = SalvageTable(context, files);
  }
  const std::vector<uint8_t>* Out() const { return fs.Find(files.out_table); }
  const std::vector<uint8_t>* OutMemo() const { return fs.Find(files.out_memo); }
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
  if (c.whole_records != shape.records) {
    const uint64_t first = GetU32LE(&expected[32]);
    expected.resize(first + uint64_t{c.whole_records} * shape.record_length);
    PutU32LE(&expected[24], c.whole_records);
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
    EXPECT_GE(got.NextAutoinc(), want.NextAutoinc() - 1);
    EXPECT_GE(got.RowVersion(), want.RowVersion());
    EXPECT_EQ(got.TableFlags() & (kTableEncrypted | kTableFieldHeadersEncrypted), 0);
  }
  ASSERT_NE(run.OutMemo(), nullptr);
  EXPECT_EQ(*run.OutMemo(), sound.memo);
  EXPECT_EQ(run.report.reset_count, 0u);
  EXPECT_FALSE(run.AnyTemporary());
}

INSTANTIATE_TEST_SUITE_P(Families, SalvageFamilyTest, ::testing::ValuesIn(testing::kSalvageDamages),
                         [](const ::testing::TestParamInfo<SalvageDamage>& info) {
                           std::string name;
                           for (char ch : std::string(testing::SalvageDamageName(info.param))) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

// Records of zeros behind a zeroed header: they fit many lengths.
TableFiles ZerosTable(int records = 8) {
  TableBuilder t(20);
  t.AddField(1, 5);
  for (int i = 0; i < records; ++i) t.AddRecord();
  TableFiles files;
  files.table_name = "Zeros.kvf";
  files.table = t.Build();
  std::fill(files.table.begin(), files.table.begin() + kTableHeaderSize, 0);
  return files;
}

// A table of zeros fits many record lengths: it is refused, and the reason
// names them.
TEST(SalvageTest, AmbiguousRecordLengthIsRefusedWithItsCandidates) {
  const TableFiles files = ZerosTable();
  SalvageRun run;
  run.Salvage(files, "");
  EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
  EXPECT_EQ(run.report.reason.rfind("record length ambiguous: candidates ", 0), 0u)
      << run.report.reason;
  EXPECT_NE(run.report.reason.find("20"), std::string::npos) << run.report.reason;
  EXPECT_EQ(run.Out(), nullptr);
  EXPECT_FALSE(run.AnyTemporary());
  // The report's evidence lists the same rivals as the refusal.
  std::string listed;
  for (const SalvagedValue& v : run.report.values) {
    if (v.field != "RecordLength" || !v.evidence) continue;
    for (const LengthCandidate& c : v.evidence->candidates) {
      listed += (listed.empty() ? "" : ", ") + std::to_string(c.value);
    }
  }
  EXPECT_EQ("record length ambiguous: candidates " + listed + "; give --record-length",
            run.report.reason);
}

// Where the records leave several lengths, the header's RecordCount (the
// rest of the header standing) picks one; a count that proves nothing (one
// record, or one that does not divide the records) leaves the refusal.
TEST(SalvageTest, StoredCountSettlesALengthTheRecordsLeaveOpen) {
  const std::string counters = "NextAutoinc 0 kept\nRowVersion 0 kept\n";
  struct Case {
    uint32_t records;
    uint32_t stored_length;
    uint32_t stored_count;  // 0: as written
    bool salvaged;
    std::string facts;  // of a salvage
  };
  const Case cases[] = {
      // A length past the file.
      {8, 0xFFFF0000u, 0, true,
       "FieldCount 1 kept\nFirstRecordOffset 600 kept\nRecordLength 20 inferred (record stream "
       "and the stored RecordCount; candidates 20:8 40:4 80:2 160:1; 8 tested)\nRecordCount 8 "
       "inferred (file size; candidates 8:8; 8 tested)\n" +
           counters},
      {8, 0xFFFF0000u, 1, false,
       "record length ambiguous: candidates 20, 40, 80, 160; give --record-length"},
      {8, 0xFFFF0000u, 3, false,
       "record length ambiguous: candidates 20, 40, 80, 160; give --record-length"},
      // A length of 16, which the records deny.
      {8, 0xFFFF0000u, 10, false,
       "record length ambiguous: candidates 20, 40, 80, 160; give --record-length"},
      // Twice the length, enough records to show no parts.
      {80, 40, 0, true,
       "FieldCount 1 kept\nFirstRecordOffset 600 kept\nRecordLength 20 inferred (stored "
       "RecordCount and the file size, tested on the records; candidates 20:80; 80 tested)\n"
       "RecordCount 80 inferred (file size; candidates 80:80; 80 tested)\n" +
           counters},
      // Too few to tell parts from records.
      {8, 40, 0, false, "record length ambiguous: stored 40, candidates 20; give --record-length"},
  };
  for (const Case& k : cases) {
    TableBuilder t(20);
    t.AddField(1, 5);
    for (uint32_t i = 0; i < k.records; ++i) {
      std::vector<uint8_t>& r = t.AddRecord();
      for (uint32_t j = 5; j < 20; ++j) r[j] = static_cast<uint8_t>('a' + (i * 7 + j) % 26);
    }
    TableFiles sound;
    sound.table_name = "Counted.kvf";
    sound.table = t.Build();
    TableFiles damaged = sound;
    PutU32LE(&damaged.table[36], k.stored_length);
    if (k.stored_count != 0) PutU32LE(&damaged.table[24], k.stored_count);
    SalvageRun run;
    run.Salvage(damaged, "");
    const std::string what = std::to_string(k.records) + " records, stored length " +
                             std::to_string(k.stored_length) + ": " + run.report.reason;
    if (!k.salvaged) {
      EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused) << what;
      EXPECT_EQ(run.report.reason, k.facts);
      EXPECT_EQ(run.Out(), nullptr) << what;
      continue;
    }
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << what;
    EXPECT_EQ(*run.Out(), sound.table) << what;
    const std::string facts = FactsText(run.report);
    EXPECT_EQ(facts, k.facts) << what;
  }
}

// Field headers lost under a header that stands: the template's stand in for
// them where they end where the header says, and are refused where not.
TEST(SalvageTest, ATemplateForLostFieldHeadersMustEndWhereTheHeaderSays) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  const SalvageCase c = DamageForSalvage(shape, 7, sound, SalvageDamage::kHeadersZeroedFewer, 11);
  TableFiles damaged = sound;
  const uint32_t first = GetU32LE(&sound.table[32]);
  std::fill(damaged.table.begin() + kFieldHeadersOffset, damaged.table.begin() + first, 0);
  for (const uint16_t count : {uint16_t{5}, uint16_t{4}}) {
    SCOPED_TRACE(count);
    TableFiles model = *c.model;
    PutU16LE(&model.table[358], count);
    SalvageRun run;
    run.Salvage(damaged, "", &model);
    if (count == 4) {
      EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
      EXPECT_EQ(run.report.reason.rfind("the template does not fit: its field headers end at ", 0),
                0u)
          << run.report.reason;
      EXPECT_EQ(run.Out(), nullptr);
      continue;
    }
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    ASSERT_NE(run.Out(), nullptr);
    EXPECT_TRUE(std::equal(sound.table.begin() + kFieldHeadersOffset, sound.table.end(),
                           run.Out()->begin() + kFieldHeadersOffset, run.Out()->end()));
  }
}

// A memo file under a root that stands is copied whole, however its length
// falls against the copy's chunks: here one byte past a whole MiB.
TEST(SalvageTest, AKeptMemoFileIsCopiedToItsLastByte) {
  const TableShape shape = SmallShape();
  TableFiles sound = MakeShapedTable(shape, 7);
  sound.memo.resize((uint64_t{1} << 20) + 1, 0x5A);
  SalvageRun run;
  run.Salvage(sound, "");
  ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
  ASSERT_NE(run.OutMemo(), nullptr);
  EXPECT_EQ(run.OutMemo()->size(), sound.memo.size());
  EXPECT_TRUE(*run.OutMemo() == sound.memo);
}

// Tables the salvage finds whole come back byte for byte, nothing left for
// the fix: rowversions never set, a record area of several copy chunks.
TEST(SalvageTest, ASoundTableComesBackAsItWas) {
  TableBuilder zero_rowversions(20);
  zero_rowversions.AddField(kFieldRowVersion, 5);
  for (int i = 0; i < 10; ++i) zero_rowversions.AddRecord()[15] = static_cast<uint8_t>('a' + i);
  TableShape large_shape = SmallShape();
  large_shape.records = 20000;  // 1.2 MB of records
  large_shape.memo_fields = 0;
  const TableFiles large = MakeShapedTable(large_shape, 3);
  struct Case {
    const char* what;
    TableFiles files;
  };
  const Case cases[] = {
      {"rowversions never set", {"Zero.kvf", zero_rowversions.Build(), "", {}, ""}},
      {"several chunks of records", large},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SalvageRun run;
    run.Salvage(k.files, "");
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    ASSERT_NE(run.Out(), nullptr);
    EXPECT_TRUE(*run.Out() == k.files.table);
    EXPECT_TRUE(run.report.left_for_fix.empty()) << run.report.left_for_fix.front();
    EXPECT_TRUE(run.report.identity);
  }
}

// An enciphered table whose flags were lost: the records marked enciphered
// and the marker the password opens make it encrypted again.
TEST(SalvageTest, LostTableFlagsComeBackFromTheRecordsAndTheMarker) {
  TableShape shape = SmallShape();
  shape.encrypted = true;
  shape.clear_prefix = 3;
  const TableFiles sound = MakeShapedTable(shape, 7);
  TableFiles damaged = sound;
  damaged.table[88] = 0;
  SalvageRun run;
  run.Salvage(damaged, sound.password);
  ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
  ASSERT_NE(run.Out(), nullptr);
  EXPECT_TRUE(*run.Out() == sound.table);
  const std::string facts = FactsText(run.report);
  EXPECT_NE(facts.find("TableFlags 4 inferred (records marked enciphered, marker verified"),
            std::string::npos)
      << facts;
}

// A refusal names eight candidates at most, and says when there are more.
TEST(SalvageTest, ARefusalNamesEightCandidatesAtMost) {
  SalvageRun run;
  run.Salvage(ZerosTable(36), "");
  EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
  EXPECT_EQ(run.report.reason,
            "record length ambiguous: candidates 6, 8, 9, 10, 15, 16, 20, 40, ...; give "
            "--record-length");
}

// A file cut inside its last record under an intact header: the stored
// length stands unless the records contradict it, and where another length
// (the one the stored count gives, say) fits as well and the records do not
// tell them apart, the table is refused rather than rebuilt under it.
TEST(SalvageTest, ACutTailIsNoEvidenceAgainstTheStoredLength) {
  struct Case {
    uint32_t records;  // as written
    uint32_t whole;    // left whole by the cut
    uint32_t part;     // bytes of the next record left
    uint32_t filled;   // bytes of text from offset 5
  };
  std::vector<Case> cases;
  for (uint32_t records = 2; records <= 6; ++records)
    for (uint32_t whole = 0; whole < records; ++whole)
      for (uint32_t part = 1; part < 13; ++part)
        for (uint32_t filled = 0; filled <= 8; ++filled)
          cases.push_back({records, whole, part, filled});
  cases.insert(cases.end(), {{40, 30, 5, 0}, {40, 30, 5, 3}, {40, 39, 10, 0}, {60, 30, 12, 8}});
  for (const Case& k : cases) {
    TableBuilder t(13);
    t.AddField(1, 5);
    for (uint32_t i = 0; i < k.records; ++i) {
      std::vector<uint8_t>& r = t.AddRecord();
      for (uint32_t j = 0; j < k.filled; ++j)
        r[5 + j] = static_cast<uint8_t>('a' + (i * 5 + j) % 26);
    }
    TableFiles sound;
    sound.table_name = "Cut.kvf";
    sound.table = t.Build();
    const uint32_t first = GetU32LE(&sound.table[32]);
    TableFiles damaged = sound;
    damaged.table.resize(first + k.whole * 13 + k.part);
    SalvageRun run;
    run.Salvage(damaged, "");
    SCOPED_TRACE(std::to_string(k.whole) + " whole records and " + std::to_string(k.part) +
                 " bytes: " + run.report.reason);
    if (run.report.outcome != SalvageOutcome::kSalvaged) {
      EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
      EXPECT_EQ(run.Out(), nullptr);
      EXPECT_LT(k.whole, 8u);
      continue;
    }
    std::vector<uint8_t> expected = sound.table;
    expected.resize(first + k.whole * 13);
    PutU32LE(&expected[24], k.whole);
    EXPECT_TRUE(*run.Out() == expected) << "written with length " << GetU32LE(&(*run.Out())[36]);
  }
}

void SharedValueCase(const TableShape& shape, bool recovered) {
  const TableFiles sound = MakeShapedTable(shape, 7);
  SalvageCase c = DamageForSalvage(shape, 7, sound, SalvageDamage::kMemoRootZeroed, 11);
  std::vector<uint8_t>& table = c.damaged.table;
  const uint32_t first_record = GetU32LE(&table[32]);
  const uint32_t memo_offset = FirstMemoOffset(table);
  ASSERT_NE(memo_offset, 0u);
  std::vector<uint8_t*> holders;
  for (uint32_t n = 0; n < shape.records; ++n) {
    uint8_t* record = &table[first_record + n * shape.record_length];
    if ((record[0] & kRecordDeleted) == 0 && GetU32LE(record + memo_offset + 4) != 0) {
      holders.push_back(record);
    }
  }
  ASSERT_GE(holders.size(), 2u);
  std::copy_n(holders[0] + memo_offset, kMemoPointerSize, holders[1] + memo_offset);
  SalvageRun run;
  run.Salvage(c.damaged, "");
  ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
  if (!recovered) {
    EXPECT_FALSE(run.report.memo_written);
    EXPECT_NE(run.report.memo_reason.find("; give --block-size"), std::string::npos)
        << run.report.memo_reason;
    EXPECT_EQ(run.OutMemo(), nullptr);
    return;
  }
  ASSERT_TRUE(run.report.memo_written) << run.report.memo_reason;
  ASSERT_NE(run.OutMemo(), nullptr);
  EXPECT_EQ(*run.OutMemo(), sound.memo);
  EXPECT_EQ(run.report.reset_count, 0u);
  EXPECT_EQ(run.report.left_for_fix, std::vector<std::string>{"1 memo values share blocks"});
}

// The memo root lost: two records that point at one value share it, which
// the fix mends; the block size still comes from the others. With only a
// few values the one the shared pointer replaced leaves too much of the
// file unexplained: the memo file is refused, not written under a guess.
TEST(SalvageTest, ASharedValueIsNoEvidenceAgainstABlockSize) {
  for (const uint32_t records : {40u, 3u}) {
    SCOPED_TRACE(std::to_string(records) + " records");
    TableShape shape = SmallShape();
    shape.records = records;
    SharedValueCase(shape, records >= 40);
  }
}

// A template is tested, not trusted: one whose field headers do not fit the
// table (no memo field beside a memo file, other fields than those that
// survive, fewer fields than the records start after) is refused with the
// reason, and nothing is written.
TEST(SalvageTest, ATemplateThatDoesNotFitIsRefused) {
  TableShape shape;
  shape.record_length = 200;  // a field header slot, read as a record
  shape.fields = 5;
  shape.records = 300;
  shape.memo_fields = 1;
  TableShape plain = shape;
  plain.memo_fields = 0;
  // Three text fields of an unrelated table of the same record length.
  TableBuilder unrelated(200);
  unrelated.AddField(1, 5).AddField(1, 50).AddField(1, 100);
  TableFiles other;
  other.table_name = "Other.kvf";
  other.table = unrelated.Build();
  struct Case {
    const char* what;
    bool memo;
    SalvageDamage damage;
    bool unrelated;  // else the table's own first three field headers
    const char* reason;
  };
  const Case cases[] = {
      {"no memo field", true, SalvageDamage::kHeadersZeroedFewer, true, "no memo field"},
      {"other fields", true, SalvageDamage::kHeaderZeroed, true, "fields, the table"},
      {"other fields", false, SalvageDamage::kHeaderZeroed, true, "fields, the table"},
      {"fewer fields", false, SalvageDamage::kHeadersZeroedFewer, false, "lost field headers"},
      // Three letters of a field's name are most of what it holds besides
      // its type and offset.
      {"a field named otherwise", false, SalvageDamage::kHeaderZeroed, false,
       "its field 2 differs from the table's"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const TableFiles sound = MakeShapedTable(k.memo ? shape : plain, 5);
    const SalvageCase c = DamageForSalvage(k.memo ? shape : plain, 5, sound, k.damage, 3);
    TableFiles model = other;
    if (!k.unrelated) {
      model.table.assign(sound.table.begin(), sound.table.begin() + 400 + 3 * 200);
      PutU32LE(&model.table[32], 1000);
      PutU16LE(&model.table[358], 3);
    }
    if (std::string(k.what) == "a field named otherwise") {
      model.table = sound.table;
      std::memcpy(&model.table[kFieldHeadersOffset + kFieldHeaderSize], "XYZ", 3);
    }
    SalvageRun run;
    run.Salvage(c.damaged, "", &model);
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
    EXPECT_EQ(run.report.reason.rfind("the template does not fit: ", 0), 0u) << run.report.reason;
    EXPECT_NE(run.report.reason.find(k.reason), std::string::npos) << run.report.reason;
    EXPECT_EQ(run.Out(), nullptr);
    EXPECT_EQ(run.OutMemo(), nullptr);
  }
  // The table's own older copy with its record length zeroed (once divided
  // by) or shorter than the record prefix the check reads: refused.
  const TableFiles sound = MakeShapedTable(plain, 5);
  const SalvageCase c = DamageForSalvage(plain, 5, sound, SalvageDamage::kHeadersZeroedFewer, 3);
  for (const uint32_t length : {0u, 4u}) {
    TableFiles model = *c.model;
    PutU32LE(&model.table[36], length);
    std::fill_n(&model.table[400], 200 * GetU16LE(&model.table[358]), 0);
    SalvageRun run;
    run.Salvage(c.damaged, "", &model);
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
    EXPECT_EQ(run.report.reason, "the template's record length " + std::to_string(length) +
                                     " does not fit the records");
    EXPECT_EQ(run.Out(), nullptr);
  }
}

// A refusal says how to settle it, and a value the user gives settles it
// only where the records (or the memo values) fit it; it is reported as
// given.
TEST(SalvageTest, AGivenValueIsTestedOnTheRecords) {
  // Two records of 13 bytes and 7 of a third: the stored length and a
  // length of 11 that the stored count gives fit alike.
  TableBuilder cut(13);
  cut.AddField(1, 5);
  for (int i = 0; i < 3; ++i) cut.AddRecord();
  TableFiles cut_files;
  cut_files.table_name = "Cut.kvf";
  cut_files.table = cut.Build();
  cut_files.table.resize(cut_files.table.size() - 6);
  TableBuilder text(20);
  text.AddField(1, 5);
  for (uint32_t i = 0; i < 8; ++i) {
    std::vector<uint8_t>& r = text.AddRecord();
    for (uint32_t j = 5; j < 20; ++j) r[j] = static_cast<uint8_t>('a' + (i * 7 + j) % 26);
  }
  TableFiles text_files;
  text_files.table_name = "Text.kvf";
  text_files.table = text.Build();
  std::fill(text_files.table.begin(), text_files.table.begin() + 400, 0);
  // One record, with a flag no table sets.
  TableFiles lone_files = text_files;
  lone_files.table.resize(400 + 200 + 20);
  lone_files.table.back() = 'z';
  lone_files.table[600] = 0x40;
  struct Case {
    const TableFiles* files;
    std::optional<uint32_t> given;
    const char* reason;  // of the refusal; empty: salvaged
    uint32_t records;
  };
  const Case cases[] = {
      {&cut_files, std::nullopt, "; give --record-length", 0},
      {&cut_files, 13, "", 2},
      {&text_files, 7, "the given record length 7 does not fit the records: ", 0},
      {&text_files, 3, "the given record length 3 does not fit the records: the fields end", 0},
      {&text_files, 20, "", 8},
      {&lone_files, 20, "1 of 1 records tested do not look like records under it", 0},
  };
  for (const Case& k : cases) {
    SalvageRun run;
    run.Salvage(*k.files, "", nullptr, nullptr, k.given);
    SCOPED_TRACE(k.files->table_name + " given " + std::to_string(k.given.value_or(0)) + ": " +
                 run.report.reason);
    if (*k.reason != 0) {
      EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
      EXPECT_NE(run.report.reason.find(k.reason), std::string::npos);
      EXPECT_EQ(run.Out(), nullptr);
      continue;
    }
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged);
    EXPECT_EQ(run.report.records_written, k.records);
    ASSERT_NE(run.Out(), nullptr);
    EXPECT_TRUE(
        std::equal(run.Out()->begin() + 400, run.Out()->end(), k.files->table.begin() + 400));
    const std::string facts = FactsText(run.report);
    EXPECT_NE(facts.find("RecordLength " + std::to_string(*k.given) + " given"), std::string::npos)
        << facts;
  }
}

TEST(SalvageTest, AGivenBlockSizeIsTestedOnTheMemoValues) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  const SalvageCase lost = DamageForSalvage(shape, 7, sound, SalvageDamage::kMemoRootZeroed, 11);
  struct Case {
    bool root_lost;
    uint32_t given;
    const char* memo_reason;  // empty: the memo file comes back whole
  };
  const Case cases[] = {
      {true, 64, ""},
      {true, 100, "the given block size 100 does not fit the memo values: "},
      {false, 64, ""},
      {false, 32, "the given block size 32 is not the memo root's, 64"},
  };
  for (const Case& k : cases) {
    SalvageRun run;
    run.Salvage(k.root_lost ? lost.damaged : sound, "", nullptr, nullptr, std::nullopt, k.given);
    SCOPED_TRACE(std::to_string(k.given) + ": " + run.report.memo_reason);
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    if (*k.memo_reason != 0) {
      EXPECT_FALSE(run.report.memo_written);
      EXPECT_EQ(run.report.memo_reason.rfind(k.memo_reason, 0), 0u);
      EXPECT_EQ(run.OutMemo(), nullptr);
      // The refused size is reported as given with no value, and every
      // value the records held is counted lost.
      if (k.root_lost) {
        const bool refused = std::any_of(
            run.report.values.begin(), run.report.values.end(), [&](const SalvagedValue& v) {
              return v.field == "MemoBlockSize" && v.value == 0 && v.source == ValueSource::kGiven;
            });
        EXPECT_TRUE(refused);
      }
      EXPECT_EQ(SalvageLine("T7.kvf", run.report),
                "SALVAGED     T7.kvf  40 of 40 records, 62 memo values lost");
      continue;
    }
    ASSERT_TRUE(run.report.memo_written);
    ASSERT_NE(run.OutMemo(), nullptr);
    EXPECT_EQ(*run.OutMemo(), sound.memo);
    const bool reported = std::any_of(
        run.report.values.begin(), run.report.values.end(), [&](const SalvagedValue& v) {
          return v.field == "MemoBlockSize" && v.value == 64 && v.source == ValueSource::kGiven;
        });
    EXPECT_EQ(reported, k.root_lost);
  }
}

// A memo root the salvage cannot trust is rebuilt from the memo values; the
// four root bytes no reader interprets survive from it, or come from the
// template's root where a template is given.
TEST(SalvageTest, ARebuiltMemoRootKeepsTheBytesNobodyReads) {
  const TableShape shape = SmallShape();
  TableFiles sound = MakeShapedTable(shape, 7);
  const std::vector<uint8_t> spare = {0x11, 0x22, 0x33, 0x44};
  std::copy_n(spare.begin(), 4, sound.memo.begin() + 12);
  TableFiles old = sound;
  std::fill_n(old.memo.begin() + 12, 4, uint8_t{0x99});
  struct Case {
    const char* what;
    uint32_t block_size;  // big-endian at 4
    uint16_t version;
    bool with_template;
  };
  const Case cases[] = {
      {"block size 0", 0, 0, false},
      {"block size past 16 MiB", (1u << 24) + 1, 0, false},
      {"unknown version", 64, 7, false},
      {"block size 0, a template's root", 0, 0, true},
      {"block size 16 MiB, kept", 1u << 24, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TableFiles damaged = sound;
    PutU32BE(&damaged.memo[4], k.block_size);
    PutU16LE(&damaged.memo[10], k.version);
    damaged.memo[16] = 0x77;  // a free-list entry of a root not trusted
    SalvageRun run;
    run.Salvage(damaged, "", k.with_template ? &old : nullptr);
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    ASSERT_TRUE(run.report.memo_written) << run.report.memo_reason;
    ASSERT_NE(run.OutMemo(), nullptr);
    EXPECT_EQ(*run.OutMemo(), k.with_template              ? old.memo
                              : k.block_size == (1u << 24) ? damaged.memo
                                                           : sound.memo);
  }
}

// A kept memo root keeps its free list: entries the memo check rejects are
// named for the fix pass, and a sound list is not.
TEST(SalvageTest, FreeListFaultsOfAKeptMemoRootAreNamed) {
  // In an enciphered table the used blocks show only in deciphered records.
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "enciphered records" : "plain records");
    TableShape shape = SmallShape();
    shape.encrypted = sealed;
    const TableFiles sound = MakeShapedTable(shape, 7);
    MemoRoot root;
    std::copy(sound.memo.begin(), sound.memo.begin() + kMemoRootSize, root.data());
    const uint32_t first_value = root.HeaderBytes() / shape.block_size;
    struct Case {
      const char* what;
      uint32_t first;  // 0: no entry added
      uint32_t count;
    };
    const Case cases[] = {
        {"no entry", 0, 0},
        {"over a used block", first_value, 1},
        {"past the end", root.NextBlock(), 2},
    };
    for (const Case& k : cases) {
      TableFiles damaged = sound;
      if (k.first != 0) {
        MemoRoot bad = root;
        bad.SetStoredFreeCount(1);
        bad.SetFreeRun(0, k.count, k.first);
        std::copy(bad.data(), bad.data() + kMemoRootSize, damaged.memo.begin());
      }
      const SalvageCase c = DamageForSalvage(shape, 7, damaged, SalvageDamage::kHeaderZeroed, 11);
      SalvageRun run;
      // An enciphered table's header holds its password marker: kept whole.
      run.Salvage(sealed ? damaged : c.damaged, sound.password);
      ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged)
          << k.what << ": " << run.report.reason;
      const auto named = std::find(run.report.left_for_fix.begin(), run.report.left_for_fix.end(),
                                   "1 memo free-list entries lie over used blocks or past the end");
      EXPECT_EQ(named != run.report.left_for_fix.end(), k.first != 0) << k.what;
    }
  }
}

// What the salvage leaves for the fix pass, the fix pass mends: a salvaged
// table whose kept memo root lists a used block as free is selected by the
// check, and after the fix it checks valid with every record as salvaged.
class SalvageThenFixTest : public testing::PassFixture {};

TEST_F(SalvageThenFixTest, TheFixMendsWhatTheSalvageNamed) {
  const TableShape shape = SmallShape();
  TableFiles sound = MakeShapedTable(shape, 7);
  MemoRoot root;
  std::copy(sound.memo.begin(), sound.memo.begin() + kMemoRootSize, root.data());
  root.SetStoredFreeCount(1);
  root.SetFreeRun(0, 1, root.HeaderBytes() / shape.block_size);
  std::copy(root.data(), root.data() + kMemoRootSize, sound.memo.begin());
  const SalvageCase c = DamageForSalvage(shape, 7, sound, SalvageDamage::kHeaderZeroed, 11);

  const std::string in = dir_ / "in";
  std::filesystem::create_directory(in);
  auto put = [](const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  put(in + kPathSeparator + c.damaged.table_name, c.damaged.table);
  put(in + kPathSeparator + c.damaged.memo_name, c.damaged.memo);
  SalvageFiles files;
  files.name = c.damaged.table_name;
  files.table_path = in + kPathSeparator + c.damaged.table_name;
  files.memo_path = in + kPathSeparator + c.damaged.memo_name;
  files.out_table = PathOf(c.damaged.table_name);
  files.out_memo = PathOf(c.damaged.memo_name);
  testing::RecordingFrontEnd quiet;
  SalvageContext context{RealFileSystem(), quiet, "", nullptr, nullptr};
  const SalvageReport report = SalvageTable(context, files);
  ASSERT_EQ(report.outcome, SalvageOutcome::kSalvaged) << report.reason;
  ASSERT_FALSE(report.left_for_fix.empty());
  const std::string salvaged = ReadText(files.out_table);

  Check();
  ASSERT_EQ(state_.FixFiles.size(), 1u);
  ASSERT_TRUE(state_.FixFiles[0].selected) << ReadText(state_.LogInfo.LogFileName);
  Fix();
  Check();
  EXPECT_EQ(state_.FixFiles[0].verdict, Verdict::kValid) << ReadText(state_.LogInfo.LogFileName);
  EXPECT_EQ(ReadText(files.out_table), salvaged);
}

// Each table's block goes to the run's log, its facts under their codes of
// the problem table: what was inferred, and a refusal with its reason.
TEST(SalvageTest, TheLogBlockReportsThroughTheProblemTable) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  const SalvageCase zeroed = DamageForSalvage(shape, 7, sound, SalvageDamage::kHeaderZeroed, 11);
  const TableFiles zeros = ZerosTable();

  struct Case {
    const TableFiles* files;
    Problem expected;
    const char* line;  // how the block's last line starts
  };
  for (const Case& k : {Case{&zeroed.damaged, Problem::kSalvageValueInferred, "    SALVAGED "},
                        Case{&zeros, Problem::kSalvageRefused, "    NOT SALVAGED Zeros.kvf: "}}) {
    SalvageRun run;
    LogState state;
    state.LogFileName = "salvage.log";
    Log log = CreateLog(state, LogLimitOption{}, run.fs, run.front_end);
    run.log = &log;
    run.Salvage(*k.files, "");
    const Reports& found = run.report.findings;
    EXPECT_NE(found.Count(k.expected), 0u) << k.line;
    const auto kept = std::find_if(found.kept.begin(), found.kept.end(),
                                   [&](const Finding& f) { return f.problem == k.expected; });
    ASSERT_NE(kept, found.kept.end());
    const std::vector<uint8_t>* written = run.fs.Find("salvage.log");
    ASSERT_NE(written, nullptr);
    const std::string text(written->begin(), written->end());
    EXPECT_EQ(text.rfind("\r\nSalvage of in/" + k.files->table_name + "\r\n", 0), 0u) << text;
    EXPECT_NE(text.find(kept->text), std::string::npos) << text;
    EXPECT_NE(text.find(k.line), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

// A few records cannot show by their pattern that they are no parts of longer
// ones; their counters can, a deleted record's as well as a live one's.
TEST(SalvageTest, CountersOfDeletedRecordsConfirmTheShortestLength) {
  TableBuilder t(16);
  t.AddField(kFieldAutoinc, 5).AddField(1, 9);
  for (uint32_t i = 0; i < 10; ++i) {
    std::vector<uint8_t>& r = t.AddRecord(i == 3 ? kRecordDeleted : 0);
    PutU32LE(&r[5], i + 1);
    for (uint32_t k = 9; k < 16; ++k) r[k] = static_cast<uint8_t>('a' + (i * 5 + k) % 26);
  }
  TableFiles sound;
  sound.table_name = "Few.kvf";
  sound.table = t.Build();
  TableFiles zeroed = sound;
  std::fill(zeroed.table.begin(), zeroed.table.begin() + kTableHeaderSize, 0);
  SalvageRun run;
  run.Salvage(zeroed, "");
  ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
  const std::vector<uint8_t>& out = *run.Out();
  ASSERT_EQ(out.size(), sound.table.size());
  EXPECT_TRUE(std::equal(out.begin() + kTableHeaderSize, out.end(),
                         sound.table.begin() + kTableHeaderSize));
  TableHeader header;
  std::copy(out.begin(), out.begin() + kTableHeaderSize, header.data());
  EXPECT_EQ(header.RecordLength(), 16u);
  EXPECT_EQ(header.RecordCount(), 10u);
}

// A file under an output name is never replaced, and nothing is left behind.
TEST(SalvageTest, ExistingOutputIsRefusedBeforeAnythingIsWritten) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 3);
  for (const bool memo_taken : {false, true}) {
    SalvageRun run;
    const std::vector<uint8_t> mine = {1, 2, 3};
    const std::string taken = "out/" + (memo_taken ? sound.memo_name : sound.table_name);
    run.fs.Put(taken, mine.data(), mine.size());
    run.Salvage(sound, "");
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
    EXPECT_NE(run.report.reason.find("exists"), std::string::npos) << run.report.reason;
    ASSERT_NE(run.fs.Find(taken), nullptr);
    EXPECT_EQ(*run.fs.Find(taken), mine);
    EXPECT_EQ(memo_taken ? run.Out() : run.OutMemo(), nullptr);
    EXPECT_FALSE(run.AnyTemporary());
  }
}

// With the memo root rebuilt, a value that cannot lie in the memo file is
// reset and counted, the first record's as any other; the rest is copied.
TEST(SalvageTest, AValueOutsideTheRebuiltMemoFileIsReset) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  SalvageCase c = DamageForSalvage(shape, 7, sound, SalvageDamage::kMemoRootZeroed, 11);
  std::vector<uint8_t>& table = c.damaged.table;
  const uint32_t first_record = GetU32LE(&table[32]);
  uint32_t memo_offset = 0;
  for (uint32_t k = 0; k < GetU16LE(&table[358]) && memo_offset == 0; ++k) {
    const uint8_t* field = &table[kFieldHeadersOffset + k * kFieldHeaderSize];
    const uint16_t type = GetU16LE(field + 129);
    if (type >= 5 && type <= 7) memo_offset = GetU32LE(field + 131);
  }
  ASSERT_NE(memo_offset, 0u);
  for (const uint32_t record : {1u, 2u}) {
    SCOPED_TRACE("record " + std::to_string(record));
    std::vector<uint8_t> damaged_table = table;
    uint8_t* bytes = &damaged_table[first_record + (record - 1) * shape.record_length];
    bytes[0] &= static_cast<uint8_t>(~kRecordDeleted);
    PutU32LE(bytes + memo_offset, 0x00FFFFFF);
    PutU32LE(bytes + memo_offset + 4, 10);
    TableFiles damaged = c.damaged;
    damaged.table = damaged_table;
    SalvageRun run;
    run.Salvage(damaged, "");
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    EXPECT_EQ(run.report.reset_count, 1u);
    ASSERT_EQ(run.report.reset_values.size(), 1u);
    EXPECT_EQ(run.report.reset_values[0].record, record);
    std::vector<uint8_t> expected = damaged_table;
    std::fill_n(&expected[first_record + (record - 1) * shape.record_length + memo_offset], 8, 0);
    const std::vector<uint8_t>& out = *run.Out();
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_TRUE(std::equal(out.begin() + first_record, out.end(), expected.begin() + first_record));
  }
}

// An older copy that holds no record yet still gives its field headers:
// its records end where its field headers do.
TEST(SalvageTest, ATemplateWithoutRecordsServes) {
  TableBuilder t(24);
  t.AddField(kFieldAutoinc, 5).AddField(1, 9);
  const std::vector<uint8_t> empty = t.Build();
  MemoryFileSystem fs;
  fs.Put("old/Empty.kvf", empty.data(), empty.size());
  SalvageTemplate model;
  std::string error;
  ASSERT_TRUE(ReadSalvageTemplate(fs, "old/Empty.kvf", &model, &error)) << error;
  EXPECT_EQ(model.header.FieldCount(), 2u);
}

// The sources are opened for reading only, the damaged ones as the sound.
TEST(SalvageTest, SourcesAreNeverOpenedForWriting) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 5);
  for (SalvageDamage damage : {SalvageDamage::kHeaderZeroed, SalvageDamage::kMemoRootZeroed}) {
    const SalvageCase c = DamageForSalvage(shape, 5, sound, damage, 9);
    SalvageRun run;
    FaultFileSystem faults(run.fs);
    faults.Add(Fault{FaultOp::kOpenForWriting, "in/" + c.damaged.table_name});
    faults.Add(Fault{FaultOp::kOpenForWriting, "in/" + c.damaged.memo_name});
    run.Salvage(c.damaged, "", nullptr, &faults);
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    EXPECT_TRUE(faults.Pending(FaultOp::kOpenForWriting, "in/" + c.damaged.table_name));
    EXPECT_TRUE(faults.Pending(FaultOp::kOpenForWriting, "in/" + c.damaged.memo_name));
    EXPECT_EQ(*run.fs.Find("in/" + c.damaged.table_name), c.damaged.table);
  }
}

// An interrupt at any point leaves neither temporary files nor a final one.
TEST(SalvageTest, InterruptLeavesNothingBehind) {
  TableShape shape = SmallShape();
  shape.records = 60000;  // several chunks of records
  const TableFiles sound = MakeShapedTable(shape, 4);
  const SalvageCase c = DamageForSalvage(shape, 4, sound, SalvageDamage::kMemoRootZeroed, 2);
  for (int polls : {0, 1, 2, 4, 6}) {
    SalvageRun run;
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
  for (const auto& [password, reason] :
       {std::pair<std::string, std::string>{"", "encrypted; give --password"},
        {"wrong", "wrong password"}}) {
    SalvageRun run;
    run.Salvage(sealed, password);
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
    EXPECT_EQ(run.report.reason, reason);
  }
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
    const std::string password = std::string(k.password) == "=" ? sound.password : k.password;
    SalvageRun run;
    run.Salvage(zeroed.damaged, password, k.with_template ? &older : nullptr);
    if (*k.reason != '\0') {
      EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused) << password;
      EXPECT_EQ(run.report.reason, k.reason) << password;
      EXPECT_EQ(run.Out(), nullptr);
      continue;
    }
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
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
    uint32_t autoinc_at;
    uint32_t rowversion_at;
    uint32_t record_length;  // 17: a counter ends the record
  };
  const Case cases[] = {{41, 42, 5, 9, 24},
                        {0xFFFFFFFFu, 0xFFFFFFFFu, 5, 9, 24},
                        {41, 42, 13, 5, 17},
                        {41, 42, 5, 9, 17}};
  for (const Case& c : cases) {
    TableBuilder t(c.record_length);
    t.AddField(kFieldAutoinc, c.autoinc_at).AddField(kFieldRowVersion, c.rowversion_at);
    if (c.record_length > 17) t.AddField(1, 17);
    for (uint32_t i = 0; i < 30; ++i) {
      std::vector<uint8_t>& r = t.AddRecord();
      PutU32LE(&r[c.autoinc_at], i == 7 ? c.largest_autoinc : i + 1);
      PutU64LE(&r[c.rowversion_at], 5000 + 3 * i);
      for (uint32_t k = 17; k < c.record_length; ++k) {
        r[k] = static_cast<uint8_t>('a' + (i * 7 + k) % 26);
      }
    }
    TableFiles files;
    files.table_name = "Counted.kvf";
    files.table = t.Build();
    std::fill(files.table.begin(), files.table.begin() + kTableHeaderSize, 0);
    SalvageRun run;
    run.Salvage(files, "");
    SCOPED_TRACE("autoincrement at " + std::to_string(c.autoinc_at) + ", record length " +
                 std::to_string(c.record_length));
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    TableHeader out;
    std::copy(run.Out()->begin(), run.Out()->begin() + kTableHeaderSize, out.data());
    EXPECT_EQ(out.RecordLength(), c.record_length);
    EXPECT_EQ(out.NextAutoinc(), c.next_autoinc);
    EXPECT_EQ(out.RowVersion(), 5000u + 3 * 29);
  }
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

// The report is a promise: for every family the measure program damages, it
// names where each header value came from and on what evidence, compared
// whole. Encrypted tables with enciphered field headers read their field
// count through the cipher: kept where the header stands, the template's
// where it is lost.
TEST(SalvageTest, TheReportNamesTheSourceOfEveryValue) {
  const std::string kept = "FieldCount 5 kept\nFirstRecordOffset 1400 kept\nRecordLength 60 kept\n";
  const std::string length =
      "RecordLength 60 inferred (record stream; candidates 60:40 120:20 "
      "240:10 300:8 480:5 600:4 1200:2 2400:1; 40 tested)\n";
  const std::string sealed_length =
      "(template, tested on the records; candidates 60:40 2400:1; "
      "40 tested)\n";
  const std::string count = "RecordCount 40 inferred (file size; candidates 40:40; 40 tested)\n";
  const std::string counters = "NextAutoinc 77 kept\nRowVersion 1120 kept\n";
  const std::string rebuilt_counters =
      "NextAutoinc 77 inferred (largest autoincrement value + 1; candidates 77:40; 40 tested)\n"
      "RowVersion 1120 inferred (largest rowversion value; candidates 1120:40; 40 tested)\n";
  const std::string inferred_fields =
      "FieldCount 5 inferred (run of field headers; candidates 5:5; 5 tested)\n"
      "FirstRecordOffset 1400 inferred (end of the field headers; candidates 1400:5; 5 tested)\n";
  const std::string from_template =
      "FieldCount 5 template\nFirstRecordOffset 1400 template\n"
      "RecordLength 60 template (template, tested on the records; "
      "candidates 60:40 120:20 240:10 300:8 480:5 600:4 1200:2 "
      "2400:1; 40 tested)\n";
  const std::string memo_next =
      "MemoNextBlock 137 inferred (memo file size; candidates 137:0; "
      "0 tested)\n";
  const std::string sealed_flags =
      "TableFlags 12 kept\nClearPrefixLength 3 kept\n"
      "PasswordMarker 1 kept\n";
  struct Case {
    bool sealed;  // records and field headers enciphered
    SalvageDamage damage;
    bool older_template;  // an older copy of 10 records besides the family's own
    std::string facts;
  };
  const Case cases[] = {
      {false, SalvageDamage::kHeaderZeroed, false,
       inferred_fields + length + count + rebuilt_counters},
      {false, SalvageDamage::kHeaderRandom, false,
       inferred_fields + length + count +
           "NextAutoinc 1517656339 kept\nRowVersion 8101075640183653602 kept\n"},
      {false, SalvageDamage::kSignature, false, kept + count + counters},
      {false, SalvageDamage::kRecordLength, false,
       "FieldCount 5 kept\nFirstRecordOffset 1400 kept\n" + length + count + counters},
      {false, SalvageDamage::kFirstRecordOffset, false,
       "FieldCount 5 kept\nFirstRecordOffset 1400 inferred (end of the field headers; candidates "
       "1400:5; 5 tested)\nRecordLength 60 kept\n" +
           count + counters},
      {false, SalvageDamage::kRecordCount, false, kept + count + counters},
      {false, SalvageDamage::kHeadersZeroedFewer, false, from_template + count + rebuilt_counters},
      {false, SalvageDamage::kHeadersZeroedMore, false,
       from_template + count + "NextAutoinc 97 template\nRowVersion 1147 template\n"},
      {false, SalvageDamage::kCutInRecord, false,
       kept + "RecordCount 7 inferred (file size; candidates 7:7; 7 tested)\n" + counters +
           "a trailing part of 5 bytes was left out\n"},
      {false, SalvageDamage::kMemoRootZeroed, false,
       kept +
           "RecordCount 40 kept\nMemoBlockSize 64 inferred (memo pointers; candidates 64:59; "
           "62 tested)\nMemoVersion 0 inferred\n" +
           memo_next + counters},
      {false, SalvageDamage::kMemoRootZeroedTemplate, false,
       kept + "RecordCount 40 kept\nMemoBlockSize 64 template\nMemoVersion 0 template\n" +
           memo_next + counters},
      {true, SalvageDamage::kHeaderZeroed, true,
       "FieldCount 5 template\nFirstRecordOffset 1400 inferred (end of the field headers; "
       "candidates 1400:5; 5 tested)\nRecordLength 60 template " +
           sealed_length + count +
           "TableFlags 12 inferred (records marked enciphered, marker verified; candidates 12:0; "
           "0 tested)\nClearPrefixLength 3 template\nPasswordMarker 1 template\n" +
           rebuilt_counters},
      {true, SalvageDamage::kRecordLength, false,
       "FieldCount 5 kept\nFirstRecordOffset 1400 kept\nRecordLength 60 inferred (record stream; "
       "candidates 60:40 2400:1; 40 tested)\n" +
           count + sealed_flags + counters},
      {false, SalvageDamage::kMemoRootZeroedShared, false,
       kept +
           "RecordCount 40 kept\nMemoBlockSize 64 inferred (memo pointers; candidates 64:57; "
           "61 tested)\nMemoVersion 0 inferred\n" +
           memo_next + counters + "left for corvex fix: 1 memo values share blocks\n"},
      {true, SalvageDamage::kHeadersZeroedFewer, false,
       "FieldCount 5 template\nFirstRecordOffset 1400 template\nRecordLength 60 template " +
           sealed_length + count +
           "TableFlags 12 inferred (records marked enciphered, marker verified; candidates 12:0; "
           "0 tested)\nClearPrefixLength 3 template\nPasswordMarker 1 template\n" +
           rebuilt_counters},
      {true, SalvageDamage::kMemoRootZeroedTemplate, false,
       kept + "RecordCount 40 kept\nMemoBlockSize 64 template\nMemoVersion 0 template\n" +
           memo_next + sealed_flags + counters},
  };
  for (const Case& k : cases) {
    TableShape shape = SmallShape();
    if (k.sealed) {
      shape.encrypted = true;
      shape.clear_prefix = 3;
      shape.field_headers_encrypted = true;
    }
    const TableFiles sound = MakeShapedTable(shape, 7);
    const SalvageCase c = DamageForSalvage(shape, 7, sound, k.damage, 11);
    TableShape fewer = shape;
    fewer.records = 10;
    const TableFiles older = MakeShapedTable(fewer, 7);
    const TableFiles* model = k.older_template ? &older : c.model ? &*c.model : nullptr;
    SalvageRun run;
    run.Salvage(c.damaged, sound.password, model);
    SCOPED_TRACE(std::string(testing::SalvageDamageName(k.damage)) +
                 (k.sealed ? ", enciphered field headers" : ""));
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    const std::string facts = FactsText(run.report);
    EXPECT_EQ(facts, k.facts);
  }
}

// A header value the file denies rebuilds the header, and its record count
// is taken from the file anew: a record length the user gives unlike the
// header's, a field count the field headers deny (the run of field headers
// gives it).
TEST(SalvageTest, AHeaderValueTheFileDeniesRebuildsTheHeader) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  const std::string rest =
      "RecordCount 40 inferred (file size; candidates 40:40; 40 tested)\nNextAutoinc 77 kept\n"
      "RowVersion 1120 kept\n";
  TableFiles wrong_count = sound;
  PutU16LE(&wrong_count.table[358], 9);
  struct Case {
    const char* what;
    TableFiles damaged;
    std::optional<uint32_t> given;
    std::string facts;
  };
  const Case cases[] = {
      {"a given length",
       DamageForSalvage(shape, 7, sound, SalvageDamage::kRecordLength, 11).damaged,
       shape.record_length,
       "FieldCount 5 kept\nFirstRecordOffset 1400 kept\nRecordLength 60 given (given, tested on "
       "the records; candidates 60:40; 40 tested)\n" +
           rest},
      {"a field count", wrong_count, std::nullopt,
       "FieldCount 5 inferred (run of field headers; candidates 5:5; 5 tested)\n"
       "FirstRecordOffset 1400 kept\nRecordLength 60 kept\n" +
           rest},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SalvageRun run;
    run.Salvage(k.damaged, "", nullptr, nullptr, k.given);
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    ASSERT_NE(run.Out(), nullptr);
    EXPECT_EQ(*run.Out(), sound.table);
    EXPECT_EQ(FactsText(run.report), k.facts);
  }
}

// A kept memo root is not checked by the salvage, but what it cannot hold is
// named for the fix: values two records share and pointers past its blocks.
// (With the header lost as well, a pointer past the blocks counts against the
// record length, and the table is refused instead.)
TEST(SalvageTest, MemoFaultsUnderAKeptRootAreNamed) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  const uint32_t first_record = GetU32LE(&sound.table[32]);
  uint32_t memo_offset = 0;
  for (uint32_t k = 0; k < GetU16LE(&sound.table[358]) && memo_offset == 0; ++k) {
    const uint8_t* field = &sound.table[kFieldHeadersOffset + k * kFieldHeaderSize];
    const uint16_t type = GetU16LE(field + 129);
    if (type >= 5 && type <= 7) memo_offset = GetU32LE(field + 131);
  }
  ASSERT_NE(memo_offset, 0u);
  // The live records whose first memo field holds a value.
  std::vector<uint8_t*> holders;
  TableFiles damaged = sound;
  for (uint32_t n = 0; n < shape.records; ++n) {
    uint8_t* record = &damaged.table[first_record + n * shape.record_length];
    if ((record[0] & kRecordDeleted) == 0 && GetU32LE(record + memo_offset + 4) != 0) {
      holders.push_back(record);
    }
  }
  ASSERT_GE(holders.size(), 3u);
  struct Case {
    bool share;
    bool past_end;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {false, false, {}},
      {true, false, {"1 memo values share blocks"}},
      {false, true, {"1 memo pointers lie outside the memo file's blocks"}},
      {true,
       true,
       {"1 memo pointers lie outside the memo file's blocks", "1 memo values share blocks"}},
  };
  for (const Case& k : cases) {
    TableFiles files = damaged;
    const auto at = [&](size_t i) {
      return &files.table[static_cast<size_t>(holders[i] - damaged.table.data())];
    };
    if (k.share) std::copy_n(at(0) + memo_offset, kMemoPointerSize, at(1) + memo_offset);
    if (k.past_end) PutU32LE(at(2) + memo_offset, 0x00FFFFFF);
    SCOPED_TRACE(std::string(k.share ? "shared" : "") + (k.past_end ? " past the end" : ""));
    const SalvageCase c = DamageForSalvage(shape, 7, files, SalvageDamage::kRecordCount, 11);
    SalvageRun run;
    run.Salvage(c.damaged, "");
    ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
    EXPECT_EQ(run.report.left_for_fix, k.named);
    EXPECT_EQ(run.report.reset_count, 0u);
  }
}

// With the memo root rebuilt, an enciphered record whose value cannot lie in
// the memo file has its pointer reset under the cipher: read back with the
// password, only those 8 bytes differ.
TEST(SalvageTest, AnEncipheredRecordGetsItsPointerResetUnderTheCipher) {
  TableShape shape = SmallShape();
  shape.encrypted = true;
  shape.clear_prefix = 3;
  const TableFiles sound = MakeShapedTable(shape, 7);
  SalvageCase c = DamageForSalvage(shape, 7, sound, SalvageDamage::kMemoRootZeroed, 11);
  std::vector<uint8_t>& table = c.damaged.table;
  TableHeader header;
  std::copy(table.begin(), table.begin() + kTableHeaderSize, header.data());
  const uint32_t first_record = header.FirstRecordOffset();
  uint32_t memo_offset = 0;
  for (uint32_t k = 0; k < header.FieldCount() && memo_offset == 0; ++k) {
    const uint8_t* field = &table[kFieldHeadersOffset + k * kFieldHeaderSize];
    const uint16_t type = GetU16LE(field + 129);
    if (type >= 5 && type <= 7) memo_offset = GetU32LE(field + 131);
  }
  ASSERT_GT(memo_offset, 1u + shape.clear_prefix);
  TableCipher cipher;
  CipherInit(reinterpret_cast<const uint8_t*>(sound.password.data()),
             static_cast<uint16_t>(sound.password.size()), cipher);
  const int32_t body = EncipheredRecordBytes(header);
  const auto record_at = [&](std::vector<uint8_t>& bytes, uint32_t n) {
    return &bytes[first_record + (n - 1) * shape.record_length];
  };
  const auto toggle = [&](uint8_t* record, uint32_t n) {
    CipherRun(n, record + 1 + shape.clear_prefix, record + 1 + shape.clear_prefix, cipher, body);
  };
  uint32_t number = 0;
  for (uint32_t n = 1; n <= shape.records && number == 0; ++n) {
    const uint8_t flags = record_at(table, n)[0];
    if ((flags & kRecordDeleted) == 0 && (flags & kRecordEncrypted) != 0) number = n;
  }
  ASSERT_NE(number, 0u);
  uint8_t* record = record_at(table, number);
  toggle(record, number);
  PutU32LE(record + memo_offset, 0x00FFFFFF);
  PutU32LE(record + memo_offset + 4, 10);
  std::vector<uint8_t> expected_plain(record, record + shape.record_length);
  std::fill_n(expected_plain.begin() + memo_offset, kMemoPointerSize, 0);
  toggle(record, number);

  SalvageRun run;
  run.Salvage(c.damaged, sound.password);
  ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
  ASSERT_EQ(run.report.reset_values.size(), 1u);
  EXPECT_EQ(run.report.reset_values[0].record, number);
  EXPECT_EQ(run.report.reset_values[0].field_offset, memo_offset);
  std::vector<uint8_t> out = *run.Out();
  ASSERT_EQ(out.size(), table.size());
  uint8_t* written = record_at(out, number);
  toggle(written, number);
  EXPECT_EQ(std::vector<uint8_t>(written, written + shape.record_length), expected_plain);
  // Every other record as it was.
  toggle(written, number);
  std::copy(record, record + shape.record_length, written);
  EXPECT_TRUE(std::equal(out.begin() + first_record, out.end(), table.begin() + first_record));
}

// A write that fails says the system's reason, and nothing stands under the
// final names.
TEST(SalvageTest, AFailedWriteGivesTheSystemsReason) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  const SalvageCase c = DamageForSalvage(shape, 7, sound, SalvageDamage::kHeaderZeroed, 11);
  for (int at_call : {1, 2, 3}) {
    SalvageRun run;
    FaultFileSystem faults(run.fs);
    faults.Add(Fault{FaultOp::kWrite, "", at_call});
    run.Salvage(c.damaged, "", nullptr, &faults);
    EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused) << at_call;
    EXPECT_EQ(run.report.reason,
              "cannot write the new files: " + std::string(std::strerror(ENOSPC)))
        << at_call;
    EXPECT_EQ(run.Out(), nullptr);
    EXPECT_EQ(run.OutMemo(), nullptr);
    EXPECT_FALSE(run.AnyTemporary());
  }
}

// A memo file whose root cannot be read is not written: its values are
// counted lost, and the table comes back.
TEST(SalvageTest, AMemoRootThatCannotBeReadLeavesTheMemoFileOut) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  SalvageRun run;
  FaultFileSystem faults(run.fs);
  faults.Add(Fault{FaultOp::kRead, sound.memo_name, 1});
  run.Salvage(sound, "", nullptr, &faults);
  ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
  EXPECT_FALSE(run.report.memo_written);
  EXPECT_EQ(run.report.memo_reason, "cannot be opened");
  EXPECT_EQ(run.OutMemo(), nullptr);
  ASSERT_NE(run.Out(), nullptr);
  EXPECT_EQ(*run.Out(), sound.table);
}

// An empty memo file holds none of the values the records point at: the
// table comes back, the memo file does not, and the report says why.
TEST(SalvageTest, AnEmptyMemoFileIsNotWritten) {
  const TableShape shape = SmallShape();
  TableFiles files = MakeShapedTable(shape, 7);
  files.memo.clear();
  SalvageRun run;
  run.Salvage(files, "");
  ASSERT_EQ(run.report.outcome, SalvageOutcome::kSalvaged) << run.report.reason;
  EXPECT_FALSE(run.report.memo_written);
  EXPECT_EQ(run.report.memo_reason, "no memo values to infer the block size from");
  EXPECT_EQ(run.OutMemo(), nullptr);
}

// Where every temporary name beside the new table is taken, nothing is
// written and the refusal says so.
TEST(SalvageTest, NoFreeTemporaryNameIsARefusal) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  SalvageRun run;
  for (int attempt = 0; attempt < 100; ++attempt) {
    run.fs.Put(TemporaryNameFor("out/" + sound.table_name, attempt), nullptr, 0);
  }
  run.Salvage(sound, "");
  EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
  EXPECT_NE(run.report.reason.find("no free temporary name beside out/" + sound.table_name),
            std::string::npos)
      << run.report.reason;
  EXPECT_EQ(run.Out(), nullptr);
  EXPECT_EQ(run.OutMemo(), nullptr);
}

// A template without field headers cannot stand in for lost ones.
TEST(SalvageTest, ATemplateWithoutFieldHeadersIsRefused) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  const SalvageCase c = DamageForSalvage(shape, 7, sound, SalvageDamage::kHeadersZeroedFewer, 11);
  TableFiles model = *c.model;
  PutU16LE(&model.table[358], 0);
  SalvageRun run;
  run.Salvage(c.damaged, "", &model);
  EXPECT_EQ(run.report.outcome, SalvageOutcome::kRefused);
  EXPECT_EQ(run.report.reason, "field headers lost, and the template has none");
  EXPECT_EQ(run.Out(), nullptr);
}

// The output directory grows with every table salvaged into it: writing a
// table's new files reads it twice per file (for the final name in any
// letter case, and as the temporary file is created), never to look for a
// free temporary name.
TEST(SalvageTest, TheNewFilesReadTheOutputDirectoryTwicePerFile) {
  const TableShape shape = SmallShape();
  const TableFiles sound = MakeShapedTable(shape, 7);
  const SalvageCase c = DamageForSalvage(shape, 7, sound, SalvageDamage::kHeaderZeroed, 11);
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "in");
  std::filesystem::create_directory(dir / "out");
  ASSERT_TRUE(testing::WriteBytes(dir / "in" + "/" + c.damaged.table_name, c.damaged.table));
  ASSERT_TRUE(testing::WriteBytes(dir / "in" + "/" + c.damaged.memo_name, c.damaged.memo));
  // A leftover of an earlier run cut short is passed by, not replaced.
  const std::string leftover = TemporaryNameFor(dir / "out" + "/" + c.damaged.table_name, 0);
  ASSERT_TRUE(testing::WriteBytes(leftover, {1, 2, 3}));
  SalvageFiles files{c.damaged.table_name, dir / "in" + "/" + c.damaged.table_name,
                     dir / "in" + "/" + c.damaged.memo_name,
                     dir / "out" + "/" + c.damaged.table_name,
                     dir / "out" + "/" + c.damaged.memo_name};
  RecordingFrontEnd front_end;
  SalvageContext context{RealFileSystem(), front_end, "", nullptr, nullptr};
  const uint64_t before = DirectoryReadsForResolving();
  const SalvageReport report = SalvageTable(context, files);
  ASSERT_EQ(report.outcome, SalvageOutcome::kSalvaged) << report.reason;
  // POSIX; Windows resolves names itself. The sources, named as spelled,
  // cost none.
  EXPECT_LE(DirectoryReadsForResolving() - before, 4u);
  EXPECT_EQ(testing::ReadBytes(leftover), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(testing::ReadBytes(files.out_memo), sound.memo);
}

}  // namespace
}  // namespace corvex
