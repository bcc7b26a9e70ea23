// Measures the salvage family by family: sound tables of many shapes are
// damaged, salvaged in memory and compared with the originals. Prints one
// row per family: tables, salvaged, refused, WRONG (a record, field header,
// RecordLength, FieldCount, FirstRecordOffset or RecordCount that differs
// from the original, an inferred counter below the records' largest value,
// or a memo file written under another block size), records and memo values recovered byte for
// byte.
//   corvex_salvage_measure [TABLES [SEED [MAX_BYTES]]]
// It is a measurement, not a test; the README keeps its last table.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "crypt/password_verify.h"
#include "memo/memo_format.h"
#include "run/silent_front_end.h"
#include "salvage/salvage.h"
#include "testing/memory_file_system.h"
#include "testing/salvage_damage_writer.h"

using namespace corvex;
using namespace corvex::testing;

namespace {

// Counters for one printed row. Each damaged table adds to `tables` and then to `salvaged` or
// `refused`. `records` and `values` count what could be recovered whatever the outcome, so
// refusals lower the recovered shares.
struct Row {
  uint64_t tables = 0, salvaged = 0, refused = 0, wrong = 0;
  uint64_t records = 0, records_recovered = 0;
  uint64_t multi = 0, multi_whole = 0;  // tables with 2+ records; all recovered
  uint64_t values = 0, values_recovered = 0;
  uint64_t memo20 = 0, memo20_whole = 0;  // memo files with 20+ values; all recovered
  uint64_t few = 0, few_salvaged = 0;     // tables of 2 or 3 records
};

// The reference copy of a sound table. Counts, offsets, counters and memo pointers are read from
// here, never from the damaged copy.
struct Plain {
  TableHeader header;
  std::vector<uint8_t> records;  // deciphered
};

// Everything from FirstRecordOffset on is taken as records. The offset is clamped to the file
// size, so an offset past the end gives no records. With an empty password, or one the header's
// marker does not verify, the records are returned as stored.
Plain Decipher(const std::vector<uint8_t>& table, const std::string& password) {
  Plain plain;
  std::memcpy(plain.header.data(), table.data(), kTableHeaderSize);
  const uint64_t first = plain.header.FirstRecordOffset();
  plain.records.assign(table.begin() + static_cast<long>(std::min<uint64_t>(first, table.size())),
                       table.end());
  if (password.empty()) return plain;
  TableCryptInfo crypt;
  crypt.Encrypted = 1;
  FillPasswordBuffer(password, crypt.Password);
  TableCipher cipher;
  if (!VerifyKeptPassword(plain.header.PasswordMarker(), crypt, cipher)) return plain;
  const uint32_t length = plain.header.RecordLength();
  // The flag byte and ClearPrefixLength bytes after it stay clear. A prefix of 4 gives clear = 5,
  // so bytes 5 to 31 of a 32-byte record are deciphered. A record no longer than `clear` is left
  // alone.
  const uint64_t clear = uint64_t{1} + plain.header.ClearPrefixLength();
  // Only whole records are deciphered, and a trailing partial record stays as stored. The cipher
  // run is keyed by the 1-based record number n + 1.
  for (uint64_t n = 0; (n + 1) * length <= plain.records.size(); ++n) {
    uint8_t* record = plain.records.data() + n * length;
    if ((record[0] & kRecordEncrypted) == 0 || clear >= length) continue;
    CipherRun(static_cast<uint32_t>(n + 1), record + clear, record + clear, cipher,
              static_cast<uint16_t>(length - clear));
  }
  return plain;
}

constexpr char kEncryptedRow[] = ", encrypted, no template (refusal required)";

// Rows in the order of the families, each family's encrypted row after it.
size_t Rank(const std::string& family) {
  // Family i of kMeasuredDamages ranks 2i and its encrypted row 2i + 1, so kSignature ranks 4 and
  // its encrypted row 5. A name matching neither ranks SIZE_MAX and sorts last.
  for (size_t i = 0; i < std::size(kMeasuredDamages); ++i) {
    const std::string name = SalvageDamageName(kMeasuredDamages[i]);
    if (family == name) return 2 * i;
    if (family == name + kEncryptedRow) return 2 * i + 1;
  }
  return SIZE_MAX;
}

}  // namespace

// The arguments default to 1000 tables, seed 1 and 1 MiB per table. Refusals are only counted, so
// the exit status reflects WRONG cases alone.
int main(int argc, char** argv) {
  const uint32_t tables =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000;
  const uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1;
  const uint64_t max_bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : (uint64_t{1} << 20);
  std::mt19937 random(seed);
  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  SilentFrontEnd front_end;
  uint64_t damaged_tables = 0;
  for (uint32_t t = 0; t < tables; ++t) {
    // All shapes come from one generator in turn. The override alternates: table 0 gets 2 records,
    // table 8 gets 3, table 16 gets 2.
    TableShape shape = RandomShape(random, 100000, max_bytes);
    // Few records are the thinnest evidence: one table in eight has 2 or 3.
    if (t % 8 == 0) shape.records = 2 + (t / 8) % 2;
    // The table seed is printed in every refusal and WRONG line. From it, MakeShapedTable and
    // DamageForSalvage rebuild the same case.
    const uint32_t table_seed = seed * 1000003u + t;
    const TableFiles sound = MakeShapedTable(shape, table_seed);
    const Plain original = Decipher(sound.table, sound.password);
    const TableHeader& h = original.header;
    for (SalvageDamage damage : kMeasuredDamages) {
      if (!DamageApplies(damage, shape)) continue;
      const bool memo_family = damage == SalvageDamage::kMemoRootZeroed ||
                               damage == SalvageDamage::kMemoRootZeroedTemplate ||
                               damage == SalvageDamage::kMemoRootZeroedShared;
      // A shape may admit a memo family while the sound table has no memo file, so this second
      // check is needed.
      if (memo_family && sound.memo_name.empty()) continue;
      const SalvageCase c =
          DamageForSalvage(shape, table_seed, sound, damage, table_seed ^ 0x9e37u);
      ++damaged_tables;
      // An encrypted table whose header is gone has lost its password
      // marker with it: without a template the salvage must refuse it, so
      // such tables get a row of their own rather than lower the family's.
      const bool header_lost =
          damage == SalvageDamage::kHeaderZeroed || damage == SalvageDamage::kHeaderRandom;
      std::string family = SalvageDamageName(damage);
      // The row is chosen by whether the case carries a template, not by whether it could be read.
      if (header_lost && shape.encrypted && !c.model) {
        family += kEncryptedRow;
      }
      // `order` keeps families in first-seen order until the stable sort by Rank.
      if (!rows.contains(family)) order.push_back(family);
      Row& row = rows[family];
      ++row.tables;
      // Each case gets a fresh file system. The damaged files go under in/ and the template under
      // old/, and the salvage writes to out/.
      MemoryFileSystem fs;
      fs.Put("in/" + c.damaged.table_name, c.damaged.table.data(), c.damaged.table.size());
      if (!c.damaged.memo_name.empty()) {
        fs.Put("in/" + c.damaged.memo_name, c.damaged.memo.data(), c.damaged.memo.size());
      }
      SalvageTemplate model;
      bool have_model = false;
      if (c.model) {
        fs.Put("old/" + c.model->table_name, c.model->table.data(), c.model->table.size());
        if (!c.model->memo_name.empty()) {
          fs.Put("old/" + c.model->memo_name, c.model->memo.data(), c.model->memo.size());
        }
        std::string error;
        have_model = ReadSalvageTemplate(fs, "old/" + c.model->table_name, &model, &error);
      }
      SalvageContext context{fs, front_end, sound.password, have_model ? &model : nullptr};
      SalvageFiles files;
      files.name = c.damaged.table_name;
      files.table_path = "in/" + c.damaged.table_name;
      files.memo_path = c.damaged.memo_name.empty() ? "" : "in/" + c.damaged.memo_name;
      files.out_table = "out/" + c.damaged.table_name;
      // This path is set even without a memo file, in which case it is just "out/".
      files.out_memo = "out/" + c.damaged.memo_name;
      const SalvageReport report = SalvageTable(context, files);

      row.records += c.whole_records;
      const bool few = shape.records == 2 || shape.records == 3;
      row.few += few ? 1 : 0;
      if (c.whole_records >= 2) ++row.multi;
      // Live values of the records that can be recovered.
      std::vector<std::pair<uint32_t, MemoPointer>> live;  // record, pointer
      const uint32_t length = h.RecordLength();
      if (!sound.memo_name.empty()) {
        std::vector<uint32_t> offsets;
        for (uint32_t k = 0; k < h.FieldCount(); ++k) {
          const uint8_t* field = nullptr;
          (void)field;
        }
        // The field headers lie between the table header and FirstRecordOffset. They are
        // deciphered in place, when flagged, so that the memo fields' types and offsets can be
        // read.
        std::vector<uint8_t> fields(sound.table.begin() + kTableHeaderSize,
                                    sound.table.begin() + h.FirstRecordOffset());
        if (h.FieldHeadersEncrypted()) {
          TableCryptInfo crypt;
          crypt.Encrypted = 1;
          FillPasswordBuffer(sound.password, crypt.Password);
          TableCipher cipher;
          VerifyKeptPassword(h.PasswordMarker(), crypt, cipher);
          CipherRun(69u * h.FieldCount(), fields.data(), fields.data(), cipher,
                    static_cast<int32_t>(h.FieldCount() * kFieldHeaderSize));
        }
        for (uint32_t k = 0; k < h.FieldCount(); ++k) {
          const uint8_t* field = fields.data() + k * kFieldHeaderSize;
          if (IsMemoField(FieldType(field))) offsets.push_back(FieldOffset(field));
        }
        // Live values come only from the first whole_records original records. Deleted records and
        // zero-length pointers are skipped.
        for (uint32_t n = 0; n < c.whole_records; ++n) {
          const uint8_t* record = original.records.data() + uint64_t{n} * length;
          if ((record[0] & kRecordDeleted) != 0) continue;
          for (uint32_t offset : offsets) {
            const MemoPointer p = ReadMemoPointer(record + offset);
            if (p.length != 0) live.emplace_back(n + 1, p);
          }
        }
      }
      // Values are counted before the outcome check, so a refused table's values stay in the
      // denominator.
      row.values += live.size();
      if (live.size() >= 20) ++row.memo20;
      if (report.outcome != SalvageOutcome::kSalvaged) {
        // Setting CORVEX_MEASURE_REASONS prints each refusal's reason to stderr.
        if (std::getenv("CORVEX_MEASURE_REASONS") != nullptr) {
          std::fprintf(stderr, "refused: %s, table seed %u (%u records of %u): %s\n",
                       SalvageDamageName(damage), table_seed, shape.records, shape.record_length,
                       report.reason.c_str());
        }
        ++row.refused;
        continue;
      }
      ++row.salvaged;
      row.few_salvaged += few ? 1 : 0;
      const std::vector<uint8_t>* out = fs.Find("out/" + c.damaged.table_name);
      // A salvaged outcome with no output table, or one shorter than a header, counts as wrong.
      if (out == nullptr || out->size() < kTableHeaderSize) {
        ++row.wrong;
        continue;
      }
      TableHeader o;
      std::memcpy(o.data(), out->data(), kTableHeaderSize);
      const uint64_t first = h.FirstRecordOffset();
      // The output must match exactly in size. With the first record at 200 and 10 records of 32
      // bytes, that is 520 bytes. The field headers are compared as stored, enciphered or not.
      bool wrong = o.RecordLength() != length || o.FieldCount() != h.FieldCount() ||
                   o.FirstRecordOffset() != first || o.RecordCount() != c.whole_records ||
                   out->size() != first + uint64_t{c.whole_records} * length ||
                   !std::equal(out->begin() + kTableHeaderSize, out->begin() + first,
                               sound.table.begin() + kTableHeaderSize);
      uint64_t recovered = 0;
      if (!wrong) {
        // The flags are indexed by 1-based record number, so index 0 is unused. Resets naming
        // records past whole_records are ignored.
        std::vector<bool> reset(c.whole_records + 1, false);
        for (const ResetValue& r : report.reset_values) {
          if (r.record <= c.whole_records) reset[r.record] = true;
        }
        // The records as damaged: a family may change one (a shared value).
        for (uint32_t n = 0; n < c.whole_records; ++n) {
          const uint64_t at = first + uint64_t{n} * length;
          // Records are compared with the damaged copy, because a family may have changed one. A
          // differing record the report lists as reset is neither recovered nor wrong.
          if (std::equal(out->begin() + at, out->begin() + at + length,
                         c.damaged.table.begin() + at)) {
            ++recovered;
          } else if (!reset[n + 1]) {
            wrong = true;
          }
        }
        for (const SalvagedValue& v : report.values) {
          if (v.source != ValueSource::kInferred) continue;
          // An inferred NextAutoinc may not fall below the original minus one, and an inferred
          // RowVersion not below the original. With an original next autoinc of 11, 10 passes and
          // 9 is wrong.
          if (v.field == "NextAutoinc" && v.value < h.NextAutoinc() - 1) wrong = true;
          if (v.field == "RowVersion" && v.value < h.RowVersion()) wrong = true;
        }
      }
      if (wrong) {
        ++row.wrong;
        std::fprintf(stderr,
                     "WRONG: %s, table seed %u: length %u/%u count %u/%u first %u/%u fields %u/%u "
                     "next %u/%u\n",
                     SalvageDamageName(damage), table_seed, o.RecordLength(), length,
                     o.RecordCount(), c.whole_records, o.FirstRecordOffset(), h.FirstRecordOffset(),
                     o.FieldCount(), h.FieldCount(), o.NextAutoinc(), h.NextAutoinc());
        continue;
      }
      // Recovered records are added before the memo check, so a table later found wrong by its
      // block size still counts its records.
      row.records_recovered += recovered;
      if (c.whole_records >= 2 && recovered == c.whole_records) ++row.multi_whole;
      const std::vector<uint8_t>* memo_out =
          report.memo_written ? fs.Find("out/" + c.damaged.memo_name) : nullptr;
      uint64_t values_recovered = 0;
      if (memo_out != nullptr && memo_out->size() >= 8) {
        // The block size is a big-endian 32-bit value at byte 4, hence the 8-byte minimum. Without
        // a written memo file, every live value stays unrecovered.
        const uint32_t block_out = GetU32BE(memo_out->data() + 4);
        const uint32_t block_in = GetU32BE(sound.memo.data() + 4);
        if (block_out != block_in) {
          // A memo file under another block size: every value misread.
          ++row.wrong;
          std::fprintf(stderr, "WRONG: %s, table seed %u: memo block size %u/%u\n",
                       SalvageDamageName(damage), table_seed, block_out, block_in);
          continue;
        }
        // A value counts only when its bytes at the pointer's first block lie within both files
        // and are equal.
        for (const auto& [n, p] : live) {
          const uint64_t a = MemoBlockOffset(p.first_block, block_in);
          const uint64_t b = MemoBlockOffset(p.first_block, block_out);
          if (a + p.length <= sound.memo.size() && b + p.length <= memo_out->size() &&
              std::equal(sound.memo.begin() + a, sound.memo.begin() + a + p.length,
                         memo_out->begin() + b)) {
            ++values_recovered;
          }
        }
      }
      row.values_recovered += values_recovered;
      if (live.size() >= 20 && values_recovered == live.size()) ++row.memo20_whole;
    }
  }
  std::printf("%llu damaged tables from %u sound ones (seed %u, tables up to %llu bytes)\n\n",
              static_cast<unsigned long long>(damaged_tables), tables, seed,
              static_cast<unsigned long long>(max_bytes));
  std::printf(
      "| family | tables | salvaged | refused | WRONG | records recovered | 2+ records, all "
      "recovered | memo values recovered | 20+ values, all recovered | 2 or 3 records, salvaged "
      "|\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  // Shares are truncated to one decimal. 2 of 3 gives 666 tenths and "66.600000", cut to "2/3
  // (66.60 %)". 3 of 3 gives "3/3 (100.0 %)", and a zero whole gives "-".
  auto percent = [](uint64_t part, uint64_t whole) {
    return whole == 0
               ? std::string("-")
               : std::to_string(part) + "/" + std::to_string(whole) + " (" +
                     std::to_string(static_cast<int>(1000.0 * part / whole) / 10.0).substr(0, 5) +
                     " %)";
  };
  uint64_t wrong = 0;
  // The sort is stable, so names of equal rank keep their first-seen order.
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) { return Rank(a) < Rank(b); });
  for (const std::string& family : order) {
    const Row& r = rows[family];
    wrong += r.wrong;
    std::printf(
        "| %s | %llu | %llu | %llu | %llu | %s | %s | %s | %s | %llu/%llu |\n", family.c_str(),
        static_cast<unsigned long long>(r.tables), static_cast<unsigned long long>(r.salvaged),
        static_cast<unsigned long long>(r.refused), static_cast<unsigned long long>(r.wrong),
        percent(r.records_recovered, r.records).c_str(), percent(r.multi_whole, r.multi).c_str(),
        percent(r.values_recovered, r.values).c_str(), percent(r.memo20_whole, r.memo20).c_str(),
        static_cast<unsigned long long>(r.few_salvaged), static_cast<unsigned long long>(r.few));
  }
  return wrong == 0 ? 0 : 1;
}
