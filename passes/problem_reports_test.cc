// The passes' reports as data: each finding of the check and each change of
// the fix carries its code and place, and its text is the log's own line.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "run/problems.h"
#include "testing/pass_fixture.h"
#include "testing/report_checks.h"

namespace corvex {
namespace {

using testing::TableBuilder;

// A report as a test states it: the code and where it lies.
struct Expected {
  const char* code;
  int64_t record = -1;
  const char* field = "";
};

std::vector<std::string> Listed(const std::vector<Expected>& list) {
  std::vector<std::string> out;
  for (const Expected& e : list) {
    out.push_back(std::string(e.code) + " record " + std::to_string(e.record) + " field '" +
                  e.field + "'");
  }
  return out;
}

std::vector<std::string> Listed(const Reports& reports) {
  std::vector<Expected> list;
  for (const Finding& f : reports.kept) {
    list.push_back({corvex::Describe(f.problem).code, f.where.record, f.where.field});
  }
  return Listed(list);
}

struct Case {
  const char* name;
  std::function<void(const std::string& path)> write;
  std::vector<Expected> check;
  // After selecting the table and answering Yes to extra bytes; none: the
  // table is not for the fix.
  std::vector<Expected> fix;
};

TableBuilder Records(uint32_t count, uint32_t flagged, uint8_t flags) {
  TableBuilder t(20);
  t.AddField(4, 5);
  for (uint32_t n = 1; n <= count; ++n) t.AddRecord(n == flagged ? flags : 0);
  return t;
}

void WriteWithExtraBytes(const std::string& path, size_t extra) {
  ASSERT_TRUE(Records(3, 0, 0).WriteTo(path));
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(extra, '\0');
}

const Case kCases[] = {
    {"transaction_bits",
     [](const std::string& path) { ASSERT_TRUE(Records(4, 3, 0x80).WriteTo(path)); },
     {{"transaction-bits", 3}},
     {{"record-reset", 3}}},
    {"counters_below_the_records",
     [](const std::string& path) {
       TableBuilder t(20);
       t.AddField(kFieldAutoinc, 5).AddField(kFieldRowVersion, 9);
       for (uint32_t n = 1; n <= 3; ++n) {
         std::vector<uint8_t>& r = t.AddRecord();
         PutU32LE(r.data() + 5, 10 + n);
         PutU64LE(r.data() + 9, 100 + n);
       }
       t.header().SetNextAutoinc(2);
       t.header().SetRowVersion(5);
       ASSERT_TRUE(t.WriteTo(path));
     },
     {{"autoinc-low", -1, "NextAutoinc"}, {"rowversion-low", -1, "RowVersion"}},
     {{"header-rewritten", -1, "NextAutoinc,RowVersion"}}},
    {"bytes_past_the_last_record",
     [](const std::string& path) { WriteWithExtraBytes(path, 7); },
     {{"size-mismatch"}},
     {{"truncated"}}},
    {"a_record_more_than_the_count",
     [](const std::string& path) { WriteWithExtraBytes(path, 20); },
     {{"size-mismatch"}},
     {{"record-count", -1, "RecordCount"}}},
    {"no_table_signature",
     [](const std::string& path) {
       std::ofstream(path, std::ios::binary) << std::string(600, 'z');
     },
     {{"not-a-table"}},
     {}},
};

class ProblemReportsTest : public testing::PassFixture,
                           public ::testing::WithParamInterface<Case> {};

TEST_P(ProblemReportsTest, CheckAndFixReportTheirCodesAndPlaces) {
  const Case& c = GetParam();
  c.write(PathOf("T.KVF"));
  Check();
  ListEntry& entry = state_.FixFiles[Entry("T.KVF")];
  EXPECT_EQ(Listed(entry.findings), Listed(c.check));
  EXPECT_TRUE(
      testing::ReportsStandInLog(entry.findings, testing::ReadText(state_.LogInfo.LogFileName)));

  entry.selected = !c.fix.empty();
  front_end_.answers[Prompt::kExtraBytes] = true;
  Fix();
  EXPECT_EQ(Listed(entry.actions), Listed(c.fix));
  EXPECT_TRUE(testing::ReportsStandInLog(entry.actions, FixLog()));
  // The fix leaves the check's findings as they were.
  EXPECT_EQ(Listed(entry.findings), Listed(c.check));
}

INSTANTIATE_TEST_SUITE_P(Tables, ProblemReportsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A repair of every record reports each one, but keeps only so many of them.
TEST(ReportsTest, KeepsTheFirstReportsOfEachProblemAndCountsTheRest) {
  LogState state;
  Log log;
  log.state = &state;
  Reports reports;
  log.reports = &reports;
  for (uint64_t n = 1; n <= kReportsKept + 5; ++n) {
    ReportF(log, Problem::kRecordReset, Where{static_cast<int64_t>(n)}, "reset %u\r\n",
            static_cast<unsigned>(n));
  }
  Report(log, Problem::kTruncated, "cut\r\n");
  ASSERT_EQ(reports.kept.size(), kReportsKept + 1);
  EXPECT_EQ(reports.kept[kReportsKept - 1].text, "reset " + std::to_string(kReportsKept) + "\r\n");
  EXPECT_EQ(reports.kept[kReportsKept - 1].where.record, static_cast<int64_t>(kReportsKept));
  EXPECT_EQ(reports.kept.back().problem, Problem::kTruncated);
  EXPECT_EQ(reports.Count(Problem::kRecordReset), kReportsKept + 5);
}

// Codes are what scripts match on: each is unique and in its fixed form.
TEST(ReportsTest, TheTableHoldsEveryProblemOnceWithAUniqueCode) {
  const std::vector<ProblemInfo>& table = ProblemTable();
  ASSERT_EQ(table.size(), static_cast<size_t>(Problem::kCount));
  std::set<std::string> codes;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(table[i].problem), i) << table[i].code;
    const std::string code = table[i].code;
    EXPECT_TRUE(codes.insert(code).second) << code;
    EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace corvex
