// The check pass on encrypted tables: the password prompt and its outcomes,
// deciphered field headers and records, and encrypted records in tables that
// are not encrypted.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "passes/check_pass.h"
#include "passes/password_steps.h"
#include "platform/environment.h"
#include "table/table_files.h"
#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::PutU32;
using testing::PutU64;
using testing::ReadText;
using testing::RecordingFrontEnd;
using testing::TableBuilder;
using testing::TempDir;

// Three records, each marked encrypted: an autoincrement value at byte 1
// (inside a clear prefix of 4) and a rowversion at byte 5, then a name.
TableBuilder People(uint16_t clear_prefix, uint32_t next_autoinc, uint8_t record_flags) {
  TableBuilder table(24);
  table.AddField(4, 13).AddField(kFieldAutoinc, 1).AddField(kFieldRowVersion, 5);
  for (uint32_t n = 1; n <= 3; ++n) {
    std::vector<uint8_t>& record = table.AddRecord(record_flags);
    PutU32(record, 1, n);
    PutU64(record, 5, 100 + n);
    std::memcpy(&record[13], "person", 6);
    record[19] = static_cast<uint8_t>('0' + n);
  }
  table.header().SetClearPrefixLength(clear_prefix);
  table.header().SetNextAutoinc(next_autoinc);
  table.header().SetRowVersion(103);
  return table;
}

class CheckPassCryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    tables_ = dir_ / "tables";
    ASSERT_TRUE(std::filesystem::create_directory(tables_));
  }

  void Write(const std::string& name, const TableBuilder& table) {
    ASSERT_TRUE(table.WriteTo(tables_ + kPathSeparator + name));
  }

  // Runs the pass; returns the log after its header.
  std::string Run() {
    state_.SelectDir = tables_;
    state_.FileList = ListTableFiles(tables_);
    state_.LogInfo.LogFileName = dir_ / "corvex.log";
    RunCheckPass(state_, RealFileSystem(), front_end_);
    std::string log = ReadText((dir_ / "corvex.log"));
    size_t begin = log.find("\r\n*** Begin");
    return begin == std::string::npos ? log : log.substr(begin);
  }

  std::string Begin(const std::string& name) {
    return "\r\n*** Begin KVF Check on: " + tables_ + kPathSeparator + name + " ***\r\n";
  }

  std::vector<std::string> List() const {
    std::vector<std::string> lines;
    for (const ListEntry& entry : state_.FixFiles) {
      lines.push_back((entry.selected ? "* " : "  ") + entry.text());
    }
    return lines;
  }

  TempDir dir_;
  std::string tables_;
  RunState state_;
  RecordingFrontEnd front_end_;
};

const char kPassed[] = "    PEOPLE.KVF passed KVF check.\r\n";
const char kAutoincLow[] =
    "    Autoincrement value in header is less than the largest autoincrement\r\n"
    "    value found in the table.\r\n";
const char kInvalid[] = "     Invalid password for table 'PEOPLE.KVF'\r\n";

struct PasswordCase {
  const char* label;
  std::string key;  // the table is enciphered with these bytes
  bool field_headers_encrypted;
  uint16_t clear_prefix;
  uint32_t next_autoinc;             // 3 is valid, 2 is too low
  std::optional<std::string> typed;  // nothing: Cancel
  std::string entry;                 // the list line
  std::string lines;                 // the log lines after "*** Begin"
  std::string kept;                  // `Password` afterwards
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.label; }

class CheckPassPasswordTest : public CheckPassCryptTest,
                              public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(CheckPassPasswordTest, VerdictLogAndCryptEntry) {
  const PasswordCase& c = GetParam();
  TableBuilder table = People(c.clear_prefix, c.next_autoinc, kRecordEncrypted);
  table.Encrypt(c.key, c.field_headers_encrypted);
  ASSERT_NO_FATAL_FAILURE(Write("people.kvf", table));
  if (c.typed) front_end_.passwords["PEOPLE.KVF"] = *c.typed;

  EXPECT_EQ(Run(), Begin("PEOPLE.KVF") + c.lines);
  EXPECT_EQ(List(), std::vector<std::string>{c.entry});
  EXPECT_EQ(front_end_.password_prompts,
            std::vector<std::string>{PasswordPromptText("PEOPLE.KVF")});
  ASSERT_EQ(state_.TableCryptList.size(), 1u);
  const TableCryptInfo& crypt = state_.TableCryptList[0];
  EXPECT_EQ(crypt.Encrypted, 1);
  EXPECT_EQ(crypt.FieldHeadersEncrypted, c.field_headers_encrypted ? 1 : 0);
  EXPECT_EQ(std::string(crypt.Password, sizeof crypt.Password),
            c.kept + std::string(sizeof crypt.Password - c.kept.size(), '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckPassPasswordTest,
    ::testing::Values(
        PasswordCase{"rightEncryptedHeaders", "Kestrel-42", true, 0, 3, "Kestrel-42",
                     "  VALID     PEOPLE.KVF", kPassed, "Kestrel-42"},
        PasswordCase{"rightClearHeaders", "Kestrel-42", false, 0, 3, "Kestrel-42",
                     "  VALID     PEOPLE.KVF", kPassed, "Kestrel-42"},
        // Counters too low can only be seen through deciphered headers and records.
        PasswordCase{"faultBehindEncryptedHeaders", "Kestrel-42", true, 0, 2, "Kestrel-42",
                     "* PEOPLE.KVF", kAutoincLow, "Kestrel-42"},
        PasswordCase{"faultBehindClearHeaders", "Kestrel-42", false, 0, 2, "Kestrel-42",
                     "* PEOPLE.KVF", kAutoincLow, "Kestrel-42"},
        PasswordCase{"clearPrefixFour", "Kestrel-42", true, 4, 3, "Kestrel-42",
                     "  VALID     PEOPLE.KVF", kPassed, "Kestrel-42"},
        PasswordCase{"faultInClearPrefix", "Kestrel-42", true, 4, 2, "Kestrel-42", "* PEOPLE.KVF",
                     kAutoincLow, "Kestrel-42"},
        PasswordCase{"wrongLetterCase", "Kestrel-42", true, 0, 3, "kestrel-42",
                     "  ENCRYPTED PEOPLE.KVF", kInvalid, "kestrel-42"},
        PasswordCase{"empty", "Kestrel-42", true, 0, 3, "", "  ENCRYPTED PEOPLE.KVF", kInvalid, ""},
        PasswordCase{"missing", "Kestrel-42", true, 0, 3, std::nullopt, "  ENCRYPTED PEOPLE.KVF",
                     "     Skipping encrypted table 'PEOPLE.KVF'\r\n", ""},
        PasswordCase{"cutToTwenty", "abcdefghijklmnopqrst", true, 0, 3, "abcdefghijklmnopqrstuvwxy",
                     "  VALID     PEOPLE.KVF", kPassed, "abcdefghijklmnopqrst"},
        // "€" has no Latin-1 byte and keys as "?"; "é" keys as its Latin-1 byte.
        PasswordCase{"nonLatin1", "?100 caf\xE9", true, 0, 3,
                     "\xE2\x82\xAC"
                     "100 caf\xC3\xA9",
                     "  VALID     PEOPLE.KVF", kPassed, "?100 caf\xE9"},
        PasswordCase{"utf8BytesAreNotTheKey", "\xE2\x82\xAC", true, 0, 3, "\xE2\x82\xAC",
                     "  ENCRYPTED PEOPLE.KVF", kInvalid, "?"}),
    [](const ::testing::TestParamInfo<PasswordCase>& info) {
      return std::string(info.param.label);
    });

// Clear field headers with 0x08 set but not 0x04: no prompt, and the field
// headers are read as stored (the low counter is found).
TEST_F(CheckPassCryptTest, FieldHeaderFlagAloneIsNotEncryption) {
  TableBuilder table = People(0, 2, 0);
  table.header().SetTableFlags(kTableFieldHeadersEncrypted);
  ASSERT_NO_FATAL_FAILURE(Write("people.kvf", table));
  front_end_.passwords["PEOPLE.KVF"] = "Kestrel-42";

  EXPECT_EQ(Run(), Begin("PEOPLE.KVF") + kAutoincLow);
  EXPECT_EQ(List(), std::vector<std::string>{"* PEOPLE.KVF"});
  EXPECT_TRUE(front_end_.password_prompts.empty());
  EXPECT_EQ(state_.TableCryptList[0].Encrypted, 0);
  EXPECT_EQ(state_.TableCryptList[0].FieldHeadersEncrypted, 0);
}

// A record marked encrypted in a table that is not ends the scan; the table
// is neither passed nor selected.
TEST_F(CheckPassCryptTest, EncryptedRecordInClearTable) {
  TableBuilder table = People(0, 3, 0);
  table.records()[1][0] = kRecordEncrypted;
  ASSERT_NO_FATAL_FAILURE(Write("people.kvf", table));

  EXPECT_EQ(Run(),
            Begin("PEOPLE.KVF") +
                "    Record 2 is encrypted, but the table is not encrypted. Skipping record.\r\n");
  EXPECT_EQ(List(), std::vector<std::string>{"  PEOPLE.KVF"});
  EXPECT_TRUE(front_end_.password_prompts.empty());
}

// Each encrypted table is keyed with its own password; a clear table in
// between is read without the cipher; a skipped table leaves the next alone.
TEST_F(CheckPassCryptTest, SeveralTablesEachWithItsOwnPassword) {
  TableBuilder alpha = People(0, 3, kRecordEncrypted);
  alpha.Encrypt("first", true);
  TableBuilder beta = People(0, 3, 0);
  TableBuilder delta = People(0, 3, kRecordEncrypted);
  delta.Encrypt("third", true);
  TableBuilder gamma = People(4, 3, kRecordEncrypted);
  gamma.Encrypt("second", false);
  ASSERT_NO_FATAL_FAILURE(Write("alpha.kvf", alpha));
  ASSERT_NO_FATAL_FAILURE(Write("Beta.kvf", beta));
  ASSERT_NO_FATAL_FAILURE(Write("delta.kvf", delta));
  ASSERT_NO_FATAL_FAILURE(Write("GAMMA.KVF", gamma));
  front_end_.passwords["ALPHA.KVF"] = "first";
  front_end_.passwords["GAMMA.KVF"] = "second";

  EXPECT_EQ(Run(), Begin("ALPHA.KVF") + "    ALPHA.KVF passed KVF check.\r\n" + Begin("BETA.KVF") +
                       "    BETA.KVF passed KVF check.\r\n" + Begin("DELTA.KVF") +
                       "     Skipping encrypted table 'DELTA.KVF'\r\n" + Begin("GAMMA.KVF") +
                       "    GAMMA.KVF passed KVF check.\r\n");
  EXPECT_EQ(List(), (std::vector<std::string>{"  VALID     ALPHA.KVF", "  VALID     BETA.KVF",
                                              "  ENCRYPTED DELTA.KVF", "  VALID     GAMMA.KVF"}));
  EXPECT_EQ(
      front_end_.password_prompts,
      (std::vector<std::string>{PasswordPromptText("ALPHA.KVF"), PasswordPromptText("DELTA.KVF"),
                                PasswordPromptText("GAMMA.KVF")}));
  EXPECT_EQ(std::string(state_.TableCryptList[2].Password), "");
  EXPECT_EQ(std::string(state_.TableCryptList[3].Password), "second");
  EXPECT_EQ(state_.TableCryptList[1].Encrypted, 0);
  EXPECT_EQ(state_.TableCryptList[3].FieldHeadersEncrypted, 0);
}

// A second pass asks again and starts from a zero-filled crypt list.
TEST_F(CheckPassCryptTest, EveryPassAsksAgain) {
  TableBuilder table = People(0, 3, kRecordEncrypted);
  table.Encrypt("Kestrel-42", true);
  ASSERT_NO_FATAL_FAILURE(Write("people.kvf", table));
  front_end_.passwords["PEOPLE.KVF"] = "Kestrel-42";
  Run();
  front_end_.passwords.clear();
  EXPECT_EQ(Run(), Begin("PEOPLE.KVF") + "     Skipping encrypted table 'PEOPLE.KVF'\r\n");
  EXPECT_EQ(front_end_.password_prompts.size(), 2u);
  EXPECT_EQ(std::string(state_.TableCryptList[0].Password), "");
}

}  // namespace
}  // namespace corvex
