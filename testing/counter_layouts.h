// Where a table's counter fields (autoincrement, rowversion) can sit in its
// records, for every pass that reads them: the check pass compares them with
// the header, the record repair of the fix pass will rewrite them. Each layout
// says which counters a reader must find and which it must pass over because
// they do not fit in the record.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "table/table_format.h"
#include "testing/table_writer.h"

namespace corvex::testing {

inline constexpr uint16_t kPlainField = 4;

struct LayoutField {
  uint16_t type;
  uint32_t offset;
};

struct CounterLayout {
  const char* name;
  uint32_t record_length;
  std::vector<LayoutField> fields;  // in field-header order
  uint32_t autoinc_offset;          // where a reader must find it; 0: none or not fitting
  uint32_t rowversion_offset;

  friend void PrintTo(const CounterLayout& l, std::ostream* os) { *os << l.name; }
};

inline const std::vector<CounterLayout>& CounterLayouts() {
  static const std::vector<CounterLayout> layouts = {
      {"both_after_a_plain_field",
       24,
       {{kPlainField, 17}, {kFieldAutoinc, 5}, {kFieldRowVersion, 9}},
       5,
       9},
      {"counters_in_the_first_field_headers",
       24,
       {{kFieldAutoinc, 1}, {kFieldRowVersion, 5}, {kPlainField, 13}},
       1,
       5},
      {"autoincrement_alone", 12, {{kFieldAutoinc, 3}}, 3, 0},
      {"rowversion_alone", 16, {{kFieldRowVersion, 3}}, 0, 3},
      {"counters_in_the_last_field_headers",
       32,
       {{kPlainField, 1}, {kPlainField, 5}, {kFieldRowVersion, 20}, {kFieldAutoinc, 28}},
       28,
       20},
      {"autoincrement_ending_at_the_record_end",
       20,
       {{kFieldRowVersion, 1}, {kFieldAutoinc, 16}},
       16,
       1},
      {"rowversion_ending_at_the_record_end",
       20,
       {{kFieldAutoinc, 1}, {kFieldRowVersion, 12}},
       1,
       12},
      {"autoincrement_one_byte_over_the_end",
       20,
       {{kFieldRowVersion, 1}, {kFieldAutoinc, 17}},
       0,
       1},
      {"rowversion_one_byte_over_the_end", 20, {{kFieldAutoinc, 1}, {kFieldRowVersion, 13}}, 1, 0},
      {"record_length_zero", 0, {{kFieldAutoinc, 0}, {kFieldRowVersion, 0}}, 0, 0},
  };
  return layouts;
}

// Bytes of the counters record n holds: distinct per record, the largest in
// the last record, the rowversion's high word set so all 64 bits count.
inline uint32_t AutoincOf(uint32_t n) { return 0x01000000u + n; }
inline uint64_t RowversionOf(uint32_t n) { return 0x0000000500000000ull + n; }

// A table of `records` records in `layout`: every counter field holds its
// value in the bytes it has inside the record, even one that does not fit.
// The header holds the largest value of each counter a reader must find,
// less `shortfall`; a counter that must be passed over gets header value 0,
// so reading it would show up as a header below the records.
inline TableBuilder CounterTable(const CounterLayout& layout, uint32_t records,
                                 uint32_t shortfall = 0) {
  TableBuilder t(layout.record_length);
  for (const LayoutField& f : layout.fields) t.AddField(f.type, f.offset);
  for (uint32_t n = 1; n <= records; ++n) {
    std::vector<uint8_t>& r = t.AddRecord();
    for (const LayoutField& f : layout.fields) {
      const uint64_t value = f.type == kFieldAutoinc ? AutoincOf(n) : RowversionOf(n);
      const uint32_t width = f.type == kFieldAutoinc ? 4 : f.type == kFieldRowVersion ? 8 : 0;
      for (uint32_t b = 0; b < width && f.offset + b < r.size(); ++b) {
        r[f.offset + b] = static_cast<uint8_t>(value >> (8 * b));
      }
    }
  }
  t.header().SetNextAutoinc(layout.autoinc_offset != 0 ? AutoincOf(records) - shortfall : 0);
  t.header().SetRowVersion(layout.rowversion_offset != 0 ? RowversionOf(records) - shortfall : 0);
  return t;
}

}  // namespace corvex::testing
