#include "salvage/salvage_log.h"

#include <gtest/gtest.h>

#include <string>

namespace corvex {
namespace {

// The one line a salvage prints per table: the memo values lost are those
// reset and, when the memo file was not written, every value it held.
TEST(SalvageLineTest, CountsEveryMemoValueLost) {
  struct Case {
    SalvageOutcome outcome;
    uint64_t reset;
    bool memo_written;
    uint32_t memo_values;
    const char* line;
  };
  const Case cases[] = {
      {SalvageOutcome::kSalvaged, 0, true, 5, "SALVAGED     T.kvf  3 of 4 records"},
      {SalvageOutcome::kSalvaged, 2, true, 5,
       "SALVAGED     T.kvf  3 of 4 records, 2 memo values lost"},
      {SalvageOutcome::kSalvaged, 2, false, 5,
       "SALVAGED     T.kvf  3 of 4 records, 7 memo values lost"},
      {SalvageOutcome::kInterrupted, 2, false, 5, "NOT SALVAGED T.kvf: interrupted"},
      {SalvageOutcome::kRefused, 0, false, 0, "NOT SALVAGED T.kvf: record length ambiguous"},
  };
  for (const Case& k : cases) {
    SalvageReport report;
    report.outcome = k.outcome;
    report.reason = "record length ambiguous";
    report.records_written = 3;
    report.records_found = 4;
    report.reset_count = k.reset;
    report.memo_written = k.memo_written;
    report.memo_values = k.memo_values;
    EXPECT_EQ(SalvageLine("T.kvf", report), k.line);
  }
}

// Damaged records are listed up to a limit; the dots say the list goes on.
TEST(SalvageFactsTest, TheDamagedRecordsListEndsInDotsOnlyWhenCut) {
  SalvageReport report;
  report.outcome = SalvageOutcome::kSalvaged;
  report.damaged_records = {3, 9};
  for (const uint64_t count : {2u, 3u}) {
    report.damaged_count = count;
    std::string damaged;
    for (const SalvageFact& fact : SalvageFacts(report)) {
      if (fact.problem == Problem::kSalvageRecordsDamaged) damaged = fact.text;
    }
    EXPECT_EQ(damaged, std::to_string(count) + " records look damaged (written unchanged): 3 9" +
                           (count > 2 ? " ..." : ""));
  }
}

}  // namespace
}  // namespace corvex
