// The two small tables the samples and the golden damage cases are made
// from, so that both show the same records.
#pragma once

#include "testing/memo_writer.h"
#include "testing/table_writer.h"

namespace corvex::testing {

// A small customer table: an autoincrement id at 5 and a rowversion at 9,
// counters in the header that match the records.
TableBuilder CustomerTable(int records);

// An order table: a number at 5, a note (memo) at 9 and a description
// (memo) at 17; records point at values appended to `memo`.
TableBuilder OrderTable(MemoBuilder& memo, int records);

}  // namespace corvex::testing
