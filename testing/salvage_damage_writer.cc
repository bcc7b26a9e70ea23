/*
 * Builds random tables with their memo files for the salvage tests, and damages copies of them in
 * named ways. RandomShape draws a shape within limits on records and bytes. MakeShapedTable turns
 * a shape and seed into table and memo bytes, drawing the field layout first and the record
 * contents from a second generator, so tables of one shape and seed share their layout and their
 * common leading records. DamageForSalvage copies sound files, breaks the header, field headers,
 * records or memo root as the damage names, and may attach a model table built from the same seed
 * as a template. DamageApplies tells which damages a shape can take, since the cut and memo cases
 * draw from records and memo fields that must exist.
 */
#include "testing/salvage_damage_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "memo/memo_format.h"
#include "platform/byte_order.h"
#include "testing/memo_writer.h"
#include "testing/table_writer.h"

namespace corvex::testing {
namespace {

// A field as placed in a record: its type code, its byte offset from the record start (past the
// record prefix) and its width in bytes.
struct Field {
  uint16_t type;
  uint32_t offset;
  uint32_t width;
};

// Draws evenly from low to high, both ends included.
uint32_t Uniform(std::mt19937& random, uint32_t low, uint32_t high) {
  return std::uniform_int_distribution<uint32_t>(low, high)(random);
}

// Draws so that each order of magnitude is about equally likely: from 1 to 200, values under 10
// come up about as often as those from 20 to 200. Rounding at the upper edge can yield high + 1,
// hence the clamp.
uint32_t LogUniform(std::mt19937& random, uint32_t low, uint32_t high) {
  const double value = std::exp(std::uniform_real_distribution<double>(
      std::log(static_cast<double>(low)), std::log(static_cast<double>(high) + 1))(random));
  return std::clamp(static_cast<uint32_t>(value), low, high);
}

// The layout comes first from the seed, so that tables of one shape and seed
// share it whatever their number of records.
std::vector<Field> Layout(const TableShape& shape, std::mt19937& random) {
  std::vector<Field> fields;
  uint32_t offset = kRecordPrefixSize;
  auto place = [&](uint16_t type, uint32_t width) {
    fields.push_back({type, offset, width});
    offset += width;
  };
  // The two counters take 12 bytes together and are placed only when both fit.
  if (shape.counters && offset + 12 <= shape.record_length) {
    place(kFieldAutoinc, 4);
    place(kFieldRowVersion, 8);
  }
  // Memo fields, 8 bytes each, cycle through three types from kFieldMemoFirst while they fit, so
  // fewer than memo_fields may be placed.
  for (uint32_t k = 0; k < shape.memo_fields && offset + 8 <= shape.record_length; ++k) {
    place(static_cast<uint16_t>(kFieldMemoFirst + k % 3), 8);
  }
  // The rest of the record is split among the other fields; wanted is at least one when bytes
  // remain and at most one per remaining byte, so each field gets at least one byte.
  const uint32_t remaining = shape.record_length - offset;
  uint32_t wanted =
      shape.fields > fields.size() ? shape.fields - static_cast<uint32_t>(fields.size()) : 0;
  if (remaining > 0 && wanted == 0) wanted = 1;
  wanted = std::min(wanted, remaining);
  std::vector<uint32_t> cuts;
  // Distinct cut points from 1 to remaining - 1; at most remaining - 1 are needed, so the loop
  // ends. Example: remaining 10, wanted 3, cuts 4 and 7 give widths 4, 3 and 3.
  while (cuts.size() + 1 < wanted) {
    const uint32_t cut = Uniform(random, 1, remaining - 1);
    if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end()) cuts.push_back(cut);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(remaining);
  uint32_t previous = 0;
  for (uint32_t cut : cuts) {
    // With no bytes left the only cut is remaining itself, zero, and no field is placed.
    if (wanted == 0) break;
    const uint32_t width = cut - previous;
    previous = cut;
    // Widths 1, 4 and 8 get types of that size (8 picks between two); any other width is type 1,
    // which FillField fills as text.
    const uint16_t type = width == 1   ? 10
                          : width == 4 ? 4
                          : width == 8 ? (Uniform(random, 0, 1) == 0 ? 8 : 11)
                                       : 1;
    place(type, width);
  }
  return fields;
}

// Letters, digits and spaces; sizeof - 2 keeps the terminating NUL out of the draw.
std::vector<uint8_t> Text(std::mt19937& random, uint32_t length) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<uint8_t> text(length);
  for (uint8_t& c : text)
    c = static_cast<uint8_t>(kLetters[Uniform(random, 0, sizeof kLetters - 2)]);
  return text;
}

// The fixed-size types get values of their kind; any other type gets a random run of letters no
// longer than its width, the bytes after it left as they were.
void FillField(const Field& field, uint8_t* at, std::mt19937& random) {
  switch (field.type) {
    case 10:
      at[0] = static_cast<uint8_t>(Uniform(random, 0, 1));
      break;
    case 4:
      PutU32LE(at, Uniform(random, 0, 100000));
      break;
    case 8: {
      const double value = std::uniform_real_distribution<double>(-1e6, 1e6)(random);
      std::memcpy(at, &value, 8);
      break;
    }
    case 11:  // a date as days and milliseconds
      PutU32LE(at, Uniform(random, 730000, 740000));
      PutU32LE(at + 4, Uniform(random, 0, 86399999));
      break;
    default: {
      const uint32_t used = Uniform(random, 0, field.width);
      const std::vector<uint8_t> text = Text(random, used);
      std::copy(text.begin(), text.end(), at);
      break;
    }
  }
}

// A replacement header value that always differs from `avoid`: half the time any 32-bit value,
// half the time one from 0 to twice `around` (at least 8), e.g. 0 to 200 for a record length of
// 100.
uint32_t WildValue(std::mt19937& random, uint32_t around, uint32_t avoid) {
  for (;;) {
    const uint32_t value = Uniform(random, 0, 1) == 0
                               ? Uniform(random, 0, UINT32_MAX)
                               : Uniform(random, 0, std::max<uint32_t>(2 * around, 8));
    if (value != avoid) return value;
  }
}

}  // namespace

// Draws a shape, then caps its records so record bytes, plus two memo blocks per record when memo
// fields are drawn, stay within max_bytes. Example: length 100, block 512, max_bytes 65536 gives
// 1124 bytes per record and at most 58 records; at least one record is always allowed.
TableShape RandomShape(std::mt19937& random, uint32_t max_records, uint64_t max_bytes) {
  TableShape shape;
  shape.record_length = LogUniform(random, 6, 4000);
  shape.fields = LogUniform(random, 1, 200);
  shape.counters = Uniform(random, 0, 1) == 0;
  shape.memo_fields = Uniform(random, 0, 2) == 0 ? Uniform(random, 1, 3) : 0;
  static const uint32_t kBlockSizes[] = {32, 64, 100, 128, 256, 512, 520, 1024, 2048, 4096};
  shape.block_size = kBlockSizes[Uniform(random, 0, std::size(kBlockSizes) - 1)];
  shape.memo_version = static_cast<uint16_t>(Uniform(random, 0, 1));
  shape.encrypted = Uniform(random, 0, 3) == 0;
  // Field headers are encrypted only in encrypted tables, and only those get a clear prefix.
  shape.field_headers_encrypted = shape.encrypted && Uniform(random, 0, 1) == 0;
  shape.clear_prefix = shape.encrypted ? static_cast<uint16_t>(Uniform(random, 0, 8)) : 0;
  shape.deleted_percent = Uniform(random, 0, 2) == 0 ? Uniform(random, 1, 30) : 0;
  // Memo values average a few blocks: keep the memo file modest too.
  const uint64_t per_record =
      shape.record_length + (shape.memo_fields != 0 ? 2 * shape.block_size : 0);
  const uint64_t fitting = std::max<uint64_t>(1, max_bytes / per_record);
  shape.records =
      std::min<uint32_t>(LogUniform(random, 1, max_records),
                         static_cast<uint32_t>(std::min<uint64_t>(fitting, UINT32_MAX)));
  return shape;
}

TableFiles MakeShapedTable(const TableShape& shape, uint32_t seed) {
  // Layout draws from this generator before anything else, so the layout depends only on shape and
  // seed.
  std::mt19937 random(seed);
  const std::vector<Field> fields = Layout(shape, random);
  TableBuilder table(shape.record_length);
  for (const Field& field : fields) table.AddField(field.type, field.offset);
  MemoBuilder memo(shape.memo_version, shape.block_size);
  const std::string password = "pw" + std::to_string(seed % 1000);
  // Contents come from a separate generator, so a table with more records repeats the first
  // records of one with fewer, memo values included.
  std::mt19937 content(seed ^ 0x5a17u);
  uint32_t autoinc = 0;
  uint64_t rowversion = 1000;
  const bool has_memo =
      std::any_of(fields.begin(), fields.end(), [](const Field& f) { return IsMemoField(f.type); });
  for (uint32_t n = 1; n <= shape.records; ++n) {
    // deleted_percent is a chance out of 100 per record; every record of an encrypted table
    // carries the encrypted flag.
    uint8_t flags = Uniform(content, 1, 100) <= shape.deleted_percent ? kRecordDeleted : 0;
    if (shape.encrypted) flags |= kRecordEncrypted;
    std::vector<uint8_t>& record = table.AddRecord(flags);
    for (const Field& field : fields) {
      uint8_t* at = record.data() + field.offset;
      // Counters rise by 1 to 3 and 1 to 5 per record; the header later stores the next counter
      // and the last row version.
      if (field.type == kFieldAutoinc) {
        autoinc += Uniform(content, 1, 3);
        PutU32LE(at, autoinc);
      } else if (field.type == kFieldRowVersion) {
        rowversion += Uniform(content, 1, 5);
        PutU64LE(at, rowversion);
      } else if (IsMemoField(field.type)) {
        // One value in five is empty and leaves the field as AddRecord gave it; others are 1 to
        // three blocks long, stored as what Append returns followed by the length.
        const uint32_t length =
            Uniform(content, 0, 4) == 0 ? 0 : Uniform(content, 1, 3 * shape.block_size);
        if (length == 0) continue;
        PutU32LE(at, memo.Append(Text(content, length)));
        PutU32LE(at + 4, length);
      } else {
        FillField(field, at, content);
      }
    }
  }
  table.header().SetNextAutoinc(autoinc + 1);
  table.header().SetRowVersion(rowversion);
  // Encryption comes after the header is set; the password is returned in the files only for
  // encrypted tables.
  if (shape.encrypted) {
    table.header().SetClearPrefixLength(shape.clear_prefix);
    table.Encrypt(password, shape.field_headers_encrypted);
  }
  TableFiles files;
  files.table_name = "T" + std::to_string(seed) + ".kvf";
  files.table = table.Build();
  // A memo file is named and built only when the layout got a memo field, which a short record can
  // leave out even when memo_fields is set.
  if (has_memo) {
    files.memo_name = "T" + std::to_string(seed) + ".KVB";
    files.memo = memo.Build();
  }
  if (shape.encrypted) files.password = password;
  return files;
}

// Labels for test output; a value outside the enumerators gets the empty string.
const char* SalvageDamageName(SalvageDamage damage) {
  switch (damage) {
    case SalvageDamage::kHeaderZeroed:
      return "header zeroed";
    case SalvageDamage::kHeaderRandom:
      return "header random";
    case SalvageDamage::kSignature:
      return "Signature random";
    case SalvageDamage::kRecordLength:
      return "RecordLength random";
    case SalvageDamage::kFirstRecordOffset:
      return "FirstRecordOffset random";
    case SalvageDamage::kRecordCount:
      return "RecordCount random";
    case SalvageDamage::kHeadersZeroedFewer:
      return "header+fields zeroed, template fewer";
    case SalvageDamage::kHeadersZeroedMore:
      return "header+fields zeroed, template more";
    case SalvageDamage::kCutInRecord:
      return "cut inside a record";
    case SalvageDamage::kMemoRootZeroed:
      return "memo root zeroed";
    case SalvageDamage::kMemoRootZeroedTemplate:
      return "memo root zeroed, template";
    case SalvageDamage::kUnrelatedTemplate:
      return "unrelated template";
    case SalvageDamage::kMemoRootZeroedShared:
      return "memo root zeroed, one shared value";
  }
  return "";
}

// The memo damages need memo fields and room for a pointer; the cut needs a record to cut into and
// a length it can split.
bool DamageApplies(SalvageDamage damage, const TableShape& shape) {
  switch (damage) {
    case SalvageDamage::kMemoRootZeroed:
    case SalvageDamage::kMemoRootZeroedTemplate:
      return shape.memo_fields != 0 && shape.record_length >= kRecordPrefixSize + 8;
    case SalvageDamage::kMemoRootZeroedShared:
      // The pointers are copied as stored: under a cipher they would not
      // read as one value.
      return shape.memo_fields != 0 && shape.record_length >= kRecordPrefixSize + 8 &&
             shape.records >= 2 && !shape.encrypted;
    case SalvageDamage::kCutInRecord:
      return shape.records >= 1 && shape.record_length >= 2;
    default:
      return true;
  }
}

SalvageCase DamageForSalvage(const TableShape& shape, uint32_t table_seed, const TableFiles& sound,
                             SalvageDamage damage, uint32_t seed) {
  // Starts from a copy of the sound files; whole_records stays the record count unless the cut
  // shortens it.
  std::mt19937 random(seed);
  SalvageCase out;
  out.damaged = sound;
  out.whole_records = shape.records;
  std::vector<uint8_t>& table = out.damaged.table;
  // The value kFirstRecordOffset damages; the record area starts there and the header and field
  // headers lie before it.
  const uint32_t first = GetU32LE(&table[32]);
  // A model is the same seed's table with another record count: same layout and the same leading
  // records.
  auto model_with = [&](uint32_t records) {
    TableShape other = shape;
    other.records = records;
    return MakeShapedTable(other, table_seed);
  };
  switch (damage) {
    case SalvageDamage::kHeaderZeroed:
      std::fill(table.begin(), table.begin() + kTableHeaderSize, 0);
      break;
    case SalvageDamage::kHeaderRandom:
      for (uint32_t i = 0; i < kTableHeaderSize; ++i) table[i] = static_cast<uint8_t>(random());
      break;
    case SalvageDamage::kSignature:
      for (uint32_t i = 0; i < 16; ++i) table[i] = static_cast<uint8_t>(random());
      if (table[15] == 0) table[15] = 1;
      break;
    case SalvageDamage::kRecordLength:
      // WildValue never returns the sound value, so each of these three damages really changes the
      // header.
      PutU32LE(&table[36], WildValue(random, shape.record_length, shape.record_length));
      break;
    case SalvageDamage::kFirstRecordOffset:
      PutU32LE(&table[32], WildValue(random, first, first));
      break;
    case SalvageDamage::kRecordCount:
      PutU32LE(&table[24], WildValue(random, shape.records, shape.records));
      break;
    case SalvageDamage::kHeadersZeroedFewer:
    case SalvageDamage::kHeadersZeroedMore:
      std::fill(table.begin(), table.begin() + first, 0);
      // Fewer: half the records, at least one; more: 1 to 50 extra.
      out.model = model_with(damage == SalvageDamage::kHeadersZeroedFewer
                                 ? std::max<uint32_t>(1, shape.records / 2)
                                 : shape.records + Uniform(random, 1, 50));
      break;
    case SalvageDamage::kCutInRecord: {
      // Keeps `whole` full records and `part` bytes of the next: with first 512, whole 3, length
      // 20 and part 5, the table is cut to 577 bytes.
      const uint32_t whole = Uniform(random, 0, shape.records - 1);
      const uint32_t part = Uniform(random, 1, shape.record_length - 1);
      table.resize(uint64_t{first} + uint64_t{whole} * shape.record_length + part);
      out.whole_records = whole;
      break;
    }
    case SalvageDamage::kUnrelatedTemplate: {
      // Another table's shape. Where the table's field headers survive,
      // the template has its record length; where they are lost too, only
      // by chance: the fields of another table of that length and field
      // count, without memo fields or counters, cannot be told apart.
      std::mt19937 other_random(seed ^ 0x7e3au);
      // Another shape from its own generator, with at most 50 records and about 64 KiB.
      TableShape other = RandomShape(other_random, 50, uint64_t{1} << 16);
      const bool fields_too = Uniform(random, 0, 1) == 0;
      if (!fields_too) other.record_length = shape.record_length;
      other.encrypted = shape.encrypted;
      other.field_headers_encrypted = shape.field_headers_encrypted;
      out.model = MakeShapedTable(other, table_seed + 1);
      // Only the header is zeroed when the field headers survive, else everything before the
      // records.
      std::fill(table.begin(), table.begin() + (fields_too ? first : kTableHeaderSize), 0);
      break;
    }
    case SalvageDamage::kMemoRootZeroedShared: {
      // The second live record with a value in the first memo field gets
      // the first one's pointer.
      std::mt19937 layout_random(table_seed);
      const std::vector<Field> fields = Layout(shape, layout_random);
      const auto memo = std::find_if(fields.begin(), fields.end(),
                                     [](const Field& f) { return IsMemoField(f.type); });
      uint8_t* holder = nullptr;
      for (uint32_t n = 0; memo != fields.end() && n < shape.records; ++n) {
        uint8_t* record = &table[first + uint64_t{n} * shape.record_length];
        // Deleted records and empty values (length zero) are skipped.
        if ((record[0] & kRecordDeleted) != 0 || GetU32LE(record + memo->offset + 4) == 0) {
          continue;
        }
        if (holder == nullptr) {
          holder = record;
          continue;
        }
        // Copies the whole pointer, so two records name one memo value.
        std::copy_n(holder + memo->offset, kMemoPointerSize, record + memo->offset);
        break;
      }
      // The memo root is zeroed even when fewer than two records qualified; the min keeps a short
      // memo file in range.
      std::fill(out.damaged.memo.begin(),
                out.damaged.memo.begin() + std::min<size_t>(kMemoRootSize, out.damaged.memo.size()),
                0);
      break;
    }
    case SalvageDamage::kMemoRootZeroed:
    case SalvageDamage::kMemoRootZeroedTemplate:
      std::fill(out.damaged.memo.begin(),
                out.damaged.memo.begin() + std::min<size_t>(kMemoRootSize, out.damaged.memo.size()),
                0);
      // The template variant adds a model with half the records, at least one.
      if (damage == SalvageDamage::kMemoRootZeroedTemplate) {
        out.model = model_with(std::max<uint32_t>(1, shape.records / 2));
      }
      break;
  }
  return out;
}

}  // namespace corvex::testing
