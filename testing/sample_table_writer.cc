/*
 * Builds the two sample tables with TableBuilder: a 32-byte customer table whose header counters
 * match its records, and a 25-byte order table whose records hold pointers into a memo built
 * alongside. Each record's bytes follow from its 1-based number, so a given record count yields
 * the same records on every call.
 */
#include "testing/sample_table_writer.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace corvex::testing {

TableBuilder CustomerTable(int records) {
  TableBuilder t(32);
  t.AddField(4, 5).AddField(kFieldAutoinc, 5).AddField(kFieldRowVersion, 9);
  for (int i = 1; i <= records; ++i) {
    auto& r = t.AddRecord();
    // The id at 5 is the record number and the rowversion at 9 is 1000 plus it. The name at 17 is
    // cut to 14 bytes so it ends at byte 30 of the 32. Record 3, for example, holds 3, 1003 and
    // "customer 3".
    PutU32(r, 5, static_cast<uint32_t>(i));
    PutU64(r, 9, 1000u + static_cast<uint64_t>(i));
    const std::string name = "customer " + std::to_string(i);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 14), r.begin() + 17);
  }
  // The header counters sit just past the records' largest values: 10 records give a next autoinc
  // of 11 and a rowversion of 1010.
  t.header().SetNextAutoinc(static_cast<uint32_t>(records + 1));
  t.header().SetRowVersion(1000u + static_cast<uint64_t>(records));
  return t;
}

TableBuilder OrderTable(MemoBuilder& memo, int records) {
  TableBuilder t(25);
  t.AddField(4, 5).AddField(5, 9).AddField(7, 17);
  for (int i = 1; i <= records; ++i) {
    auto& r = t.AddRecord();
    PutU32(r, 5, static_cast<uint32_t>(i));
    char text[200];
    int length = std::snprintf(
        text, sizeof text, "Order %d: deliver to the loading dock before noon and call ahead.", i);
    // The note's pointer is the value Append returns, stored at 9, with the text's length at 13.
    PutU32(r, 9, memo.Append(std::vector<uint8_t>(text, text + length)));
    PutU32(r, 13, static_cast<uint32_t>(length));
    // Every third record also gets a description of 150 + 40 * i copies of one letter. Record 3,
    // for example, gets 270 bytes of 'd'.
    if (i % 3 == 0) {
      std::vector<uint8_t> description(150 + 40 * i, static_cast<uint8_t>('a' + i % 26));
      PutU32(r, 17, memo.Append(description));
      PutU32(r, 21, static_cast<uint32_t>(description.size()));
    }
  }
  return t;
}

}  // namespace corvex::testing
