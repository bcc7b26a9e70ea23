// Writes one large table for the command line's terminal and interrupt
// tests. The header's counters are below the records', so the check walks
// every record; with "pending" every record also carries a stale
// transaction bit, so the fix rewrites every record.
// Usage: corvex_big_table PATH RECORDS [pending]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/table_writer.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: corvex_big_table PATH RECORDS [pending]\n");
    return 2;
  }
  const auto count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  corvex::testing::TableBuilder t(32);
  t.AddField(4, 5).AddField(corvex::kFieldAutoinc, 5).AddField(corvex::kFieldRowVersion, 9);
  t.header().SetNextAutoinc(1);
  t.header().SetRowVersion(1);
  const bool pending = argc == 4 && std::string(argv[3]) == "pending";
  const bool ok = t.StreamTo(argv[1], count, [pending](uint32_t n, uint8_t* record) {
    if (pending) record[0] = corvex::kRecordTransaction;
    for (int i = 0; i < 4; ++i) record[5 + i] = static_cast<uint8_t>(n >> (8 * i));
    for (int i = 0; i < 4; ++i) record[9 + i] = static_cast<uint8_t>((n + 1000) >> (8 * i));
  });
  if (!ok) std::fprintf(stderr, "corvex_big_table: cannot write %s\n", argv[1]);
  return ok ? 0 : 1;
}
