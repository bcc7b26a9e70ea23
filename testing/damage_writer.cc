/*
 * Builds small table fixtures from six kinds, three of them with memo files, and damages them from
 * a seed. A kind's Parts hold the builders before Build enciphers and serializes them. DamageFiles
 * draws one to three damage steps, or a lone huge memo root. It applies the structural steps to
 * the Parts, builds, then applies the raw steps to the bytes. Each step returns a note, and the
 * notes joined by semicolons name the damage a seed did. Every draw comes from one Rng seeded with
 * `seed`.
 */
#include "testing/damage_writer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <random>

#include "memo/memo_format.h"
#include "platform/byte_order.h"
#include "table/table_format.h"
#include "testing/memo_writer.h"
#include "testing/table_writer.h"

namespace corvex::testing {
namespace {

// A damaged table is never grown past this when its size is made to agree
// with its header, so that no case reads much.
constexpr uint64_t kMaxTableBytes = 64 * 1024;

// A memo root that claims billions of small blocks lets every long value or
// free run walk up to that many BlockMap bits, and a value shared by several
// records lists and reports each of its blocks: the cost follows the root's
// claim, not the file. To keep the tests fast, a damaged root's next-block
// value is cut to this many blocks here, not in the product, unless a huge
// value is the case's only damage, so that every value and run stays short.
constexpr uint32_t kMaxRootBlocks = 1u << 14;

// Deterministic across standard libraries: std::mt19937's output is fixed,
// the distributions are not.
class Rng {
 public:
  // The engine's output for a seed is fixed by the standard, and no standard distribution is used.
  // A seed therefore draws the same numbers everywhere.
  explicit Rng(uint32_t seed) : engine_(seed) {}
  uint32_t Any() { return static_cast<uint32_t>(engine_()); }
  // Plain modulo. An n of 0 gives 0 rather than a division by zero.
  uint32_t Below(uint64_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Any() % n); }
  // Chance(40) is true for draws 0 to 39 out of 100.
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  template <typename T>
  T Pick(std::initializer_list<T> values) {
    // Every element of the list is evaluated left to right before the pick, drawn ones such as
    // rng.Any() included, so a call uses up those draws whichever element is picked.
    return values.begin()[Below(values.size())];
  }

 private:
  std::mt19937 engine_;
};

// Uppercase hex with a 0x prefix: 255 gives 0xFF. 24 chars hold the longest 64-bit value.
std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIX64, v);
  return text;
}

// Values at the 16-, 31- and 32-bit edges, plus one random value and one below 1024. Each call
// takes three draws.
uint32_t WildU32(Rng& rng) {
  return rng.Pick<uint32_t>({0u, 1u, 0xFFFFu, 0x10000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu,
                             0xFFFFFFFFu, rng.Any(), rng.Below(1024)});
}

// Like WildU32 at 16 bits. Each call takes three draws.
uint16_t WildU16(Rng& rng) {
  return rng.Pick<uint16_t>({0, 1, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF, static_cast<uint16_t>(rng.Any()),
                             static_cast<uint16_t>(rng.Below(64))});
}

// A fixture before it is built: damage to its structure is done here, so the
// builders encipher it as they would sound contents.
struct Parts {
  // The table name is given; the memo, the password and the overrides start empty and are set by
  // the kind's maker.
  Parts(uint32_t record_length, std::string table_file)
      : table(record_length), table_name(std::move(table_file)), record_length(record_length) {}

  TableBuilder table;
  std::string table_name;
  // Set only for memo kinds. The memo steps are only offered when it is set.
  std::optional<MemoBuilder> memo;
  std::string memo_name;
  // Empty unless the kind is enciphered. Build passes it on in TableFiles.
  std::string password;
  // Used by the damage steps to aim offsets near the record's end, and by RawGeometry.
  uint32_t record_length;
  // A next-block value for the built memo file's root; the builder would
  // make a file as long as the value says.
  std::optional<uint32_t> next_block;
  std::vector<uint32_t> memo_fields;  // offsets of the memo-type fields
};

// A memo pointer takes eight bytes: the first block at `offset`, the length at `offset`+4.
void PutPointer(std::vector<uint8_t>& record, uint32_t offset, uint32_t first, uint32_t length) {
  PutU32(record, offset, first);
  PutU32(record, offset + 4, length);
}

// The value of `length` bytes of `fill`, appended to the memo file and
// pointed at from `record`.
void AddValue(Parts& p, std::vector<uint8_t>& record, uint32_t offset, uint32_t length,
              uint8_t fill) {
  // Append's result is stored as the pointer's first block.
  PutPointer(record, offset, p.memo->Append(length, fill), length);
}

// Five 20-byte records with text at offset 5. snprintf's limit of 15 bytes keeps each text inside
// its record: 5+15 is 20.
Parts PlainParts() {
  Parts p(20, "Plain.kvf");
  p.table.AddField(4, 5);
  for (int i = 1; i <= 5; ++i) {
    auto& r = p.table.AddRecord();
    std::snprintf(reinterpret_cast<char*>(&r[5]), 15, "item %d", i);
  }
  return p;
}

// An autoincrement id at 5 and a rowversion at 9, the header counters just
// at the largest values; record 4 is deleted.
Parts CountersParts(uint32_t record_length, std::string name, int records) {
  // Ids run 1 to `records`, and row versions run 101 to 100+`records`. The header holds one past
  // the last id and the last row version.
  Parts p(record_length, std::move(name));
  p.table.AddField(4, 17).AddField(kFieldAutoinc, 5).AddField(kFieldRowVersion, 9);
  for (int i = 1; i <= records; ++i) {
    auto& r = p.table.AddRecord(i == 4 ? kRecordDeleted : 0);
    PutU32(r, 5, static_cast<uint32_t>(i));
    PutU64(r, 9, 100u + static_cast<uint64_t>(i));
  }
  p.table.header().SetNextAutoinc(static_cast<uint32_t>(records + 1));
  p.table.header().SetRowVersion(100u + static_cast<uint64_t>(records));
  return p;
}

Parts EncryptedParts() {
  Parts p = CountersParts(32, "Secret.kvf", 6);
  for (size_t i = 0; i < p.table.records().size(); ++i) {
    // Index 1, the second record, is the only one left clear.
    if (i != 1) p.table.records()[i][0] |= kRecordEncrypted;
  }
  p.table.header().SetClearPrefixLength(3);
  p.password = kFixturePassword;
  p.table.Encrypt(p.password, true);
  return p;
}

// Orders: a number at 5, memo fields at 9 and 17.
Parts OrderTable(std::string table_name, std::string memo_name, uint16_t version,
                 uint32_t block_size) {
  // 25 bytes: a 4-byte number at 5, then an eight-byte pointer at 9 and another at 17.
  Parts p(25, std::move(table_name));
  p.table.AddField(4, 5).AddField(5, 9).AddField(7, 17);
  p.memo_fields = {9, 17};
  p.memo.emplace(version, block_size);
  p.memo_name = std::move(memo_name);
  return p;
}

Parts MemoV0Parts() {
  Parts p = OrderTable("Orders.kvf", "orders.kvb", 0, 64);
  for (uint32_t i = 1; i <= 6; ++i) {
    auto& r = p.table.AddRecord(i == 5 ? kRecordDeleted : 0);
    PutU32(r, 5, i);
    // Field 9 values run from 45 to 170 bytes.
    AddValue(p, r, 9, 20 + 25 * i, static_cast<uint8_t>('a' + i));
    // Even records also get 64*i+3 bytes at 17; for i of 2 that is 131 bytes, 3 bytes into a third
    // 64-byte block.
    if (i % 2 == 0) AddValue(p, r, 17, 64 * i + 3, static_cast<uint8_t>('A' + i));
  }
  // Three zeroed blocks are listed as one free run.
  const uint32_t spare = p.memo->Append(3 * 64, 0);
  p.memo->AddFreeRun(spare, 3);
  p.memo->Append(64, 'z');  // held by no record
  return p;
}

Parts MemoV1Parts() {
  Parts p = OrderTable("Invoices.kvf", "INVOICES.KVB", 1, 128);
  for (uint32_t i = 1; i <= 5; ++i) {
    auto& r = p.table.AddRecord();
    PutU32(r, 5, i);
    AddValue(p, r, 9, 100 * i, static_cast<uint8_t>('k' + i));
    // Record 3 has no second value, so its pointer at 17 stays as the builder left it.
    if (i != 3) AddValue(p, r, 17, 40, static_cast<uint8_t>('K' + i));
  }
  // Six zeroed blocks from `spare`. Block spare is a free run. Chain 0 runs spare+1 (2 blocks) to
  // spare+3 (1 block), then ends at 0. Chain 9 is spare+4 (2 blocks). Together they account for
  // all six blocks.
  const uint32_t spare = p.memo->Append(6 * 128, 0);
  p.memo->AddFreeRun(spare, 1);
  p.memo->SetChainHead(0, spare + 1).PutFreeBlockHead(spare + 1, 2, spare + 3);
  p.memo->PutFreeBlockHead(spare + 3, 1, 0);
  p.memo->SetChainHead(9, spare + 4).PutFreeBlockHead(spare + 4, 2, 0);
  return p;
}

// Memo fields at 5 and 17 around an autoincrement id at 13, every record but
// the third enciphered; the field headers stay clear.
Parts EncryptedMemoParts() {
  // 32-byte blocks. Field 5 values run 40 to 160 bytes, and odd records add 33 bytes at 17, one
  // byte past a block.
  Parts p(28, "Vault.kvf");
  p.table.AddField(5, 5).AddField(kFieldAutoinc, 13).AddField(6, 17).AddField(4, 25);
  p.memo_fields = {5, 17};
  p.memo.emplace(0, 32);
  p.memo_name = "vault.Kvb";
  for (uint32_t i = 1; i <= 5; ++i) {
    auto& r = p.table.AddRecord(i == 3 ? 0 : kRecordEncrypted);
    AddValue(p, r, 5, 10 + 30 * i, static_cast<uint8_t>('0' + i));
    PutU32(r, 13, i);
    if (i % 2 == 1) AddValue(p, r, 17, 33, static_cast<uint8_t>('v'));
  }
  p.table.header().SetNextAutoinc(6);
  p.password = kFixturePassword;
  p.table.Encrypt(p.password, false);
  return p;
}

Parts MakeParts(FixtureKind kind) {
  switch (kind) {
    case FixtureKind::kPlain:
      return PlainParts();
    case FixtureKind::kCounters:
      return CountersParts(24, "Counters.kvf", 6);
    case FixtureKind::kEncrypted:
      return EncryptedParts();
    case FixtureKind::kMemoV0:
      return MemoV0Parts();
    case FixtureKind::kMemoV1:
      return MemoV1Parts();
    case FixtureKind::kEncryptedMemo:
      return EncryptedMemoParts();
  }
  // Reached only for a value outside the enum.
  return PlainParts();
}

TableFiles Build(Parts& p) {
  TableFiles files;
  files.table_name = p.table_name;
  files.table = p.table.Build();
  files.password = p.password;
  if (p.memo) {
    files.memo_name = p.memo_name;
    files.memo = p.memo->Build();
    // Written big-endian over the built root, so the file keeps its built length while its root
    // claims `next_block`.
    if (p.next_block && files.memo.size() >= 4) PutU32BE(files.memo.data(), *p.next_block);
  }
  return files;
}

// Structural damage, done on the parts before they are built.

std::string DamageHeaderField(Parts& p, Rng& rng) {
  // Record count, first record offset and field count are overrides held by the builder. The other
  // four cases write the header itself.
  TableHeader& h = p.table.header();
  const uint32_t rl = p.record_length;
  switch (rng.Below(7)) {
    case 0:
      p.table.record_count = WildU32(rng);
      return "RecordCount " + Hex(*p.table.record_count);
    case 1:
      // Wild offsets are written raw: the builder pads the file up to the
      // offset.
      p.table.first_record_offset = rng.Pick<uint32_t>({0, 1, 399, 400, 401, 600, 4000});
      return "FirstRecordOffset " + Hex(*p.table.first_record_offset);
    case 2: {
      // The field count as the field header bytes give it. count-1 wraps to 0xFFFF when there are
      // none.
      const auto count = static_cast<uint16_t>(p.table.field_headers().size() / kFieldHeaderSize);
      p.table.field_count = rng.Pick<uint16_t>(
          {0, 1, static_cast<uint16_t>(count - 1), static_cast<uint16_t>(count + 1), WildU16(rng)});
      return "FieldCount " + Hex(*p.table.field_count);
    }
    case 3:
      h.SetNextAutoinc(WildU32(rng));
      return "NextAutoinc " + Hex(h.NextAutoinc());
    case 4:
      h.SetRowVersion(rng.Pick<uint64_t>(
          {0, UINT64_MAX, uint64_t{1} << 63, 0xFFFFFFFF, (uint64_t{rng.Any()} << 32) | rng.Any()}));
      return "RowVersion " + Hex(h.RowVersion());
    case 5:
      h.SetClearPrefixLength(
          rng.Pick<uint16_t>({0, 1, static_cast<uint16_t>(rl - 2), static_cast<uint16_t>(rl - 1),
                              static_cast<uint16_t>(rl), WildU16(rng)}));
      return "ClearPrefixLength " + Hex(h.ClearPrefixLength());
    default: {
      const uint8_t bits = rng.Pick<uint8_t>({kTableEncrypted, kTableFieldHeadersEncrypted,
                                              kTableEncrypted | kTableFieldHeadersEncrypted,
                                              static_cast<uint8_t>(rng.Any())});
      // XOR, so the drawn bits flip whatever the header held.
      h.SetTableFlags(static_cast<uint8_t>(h.TableFlags() ^ bits));
      return "TableFlags ^" + Hex(bits);
    }
  }
}

// k equal to the field count appends a field; any smaller k rewrites field k in place. With a
// record length of 20, the offsets include 12, 13, 16, 19, 20 and 21.
std::string DamageFieldHeader(Parts& p, Rng& rng) {
  const uint32_t rl = p.record_length;
  const uint16_t type =
      rng.Pick<uint16_t>({5, 6, 7, kFieldAutoinc, kFieldRowVersion, WildU16(rng)});
  const uint32_t offset =
      rng.Pick<uint32_t>({0, 1, rl - 8, rl - 7, rl - 4, rl - 1, rl, rl + 1, 0x7FFFFFFF, 0x80000000,
                          0xFFFFFFF8, 0xFFFFFFFF, rng.Below(rl)});
  std::vector<uint8_t>& fields = p.table.field_headers();
  const size_t count = fields.size() / kFieldHeaderSize;
  const size_t k = rng.Below(count + 1);
  if (k == count) {
    p.table.AddField(type, offset);
  } else {
    SetFieldType(&fields[k * kFieldHeaderSize], type);
    SetFieldOffset(&fields[k * kFieldHeaderSize], offset);
  }
  return "field " + std::to_string(k) + " type " + std::to_string(type) + " offset " + Hex(offset);
}

// Replaces the whole flag byte of one record. Record numbers in the note are 1-based.
std::string DamageRecordFlags(Parts& p, Rng& rng) {
  auto& records = p.table.records();
  const size_t r = rng.Below(records.size());
  const uint8_t flags = rng.Pick<uint8_t>(
      {0x01, 0x02, 0x03, 0x04, 0x10, 0x80, 0x90, 0xFF, static_cast<uint8_t>(rng.Any())});
  records[r][0] = flags;
  return "record " + std::to_string(r + 1) + " flags " + Hex(flags);
}

// Byte 0 is never flipped. Each XOR uses 1 to 255, so each flip changes its byte, though two flips
// can land on the same byte.
std::string DamageRecordBytes(Parts& p, Rng& rng) {
  auto& records = p.table.records();
  const size_t r = rng.Below(records.size());
  const uint32_t flips = 1 + rng.Below(4);
  for (uint32_t i = 0; i < flips; ++i) {
    records[r][1 + rng.Below(records[r].size() - 1)] ^= static_cast<uint8_t>(1 + rng.Below(255));
  }
  return "record " + std::to_string(r + 1) + " " + std::to_string(flips) + " bytes flipped";
}

// The memo root's numbers as the builder holds them.
struct RootNumbers {
  uint32_t n, b, h;
};
// n is the root's next block, b the block size, and h the header in blocks. A b of 0 gives an h of
// 0 instead of a division.
RootNumbers Numbers(MemoBuilder& m) {
  const MemoRoot& root = m.root();
  const uint32_t b = root.BlockSize();
  return {root.NextBlock(), b, b == 0 ? 0 : root.HeaderBytes() / b};
}

// what 0 copies a pointer from a drawn record and field, which may be this one; 1 redraws the
// first block, 2 the length, and 3 both.
std::string DamageMemoPointer(Parts& p, Rng& rng) {
  auto& records = p.table.records();
  const size_t r = rng.Below(records.size());
  const uint32_t field = p.memo_fields[rng.Below(p.memo_fields.size())];
  const RootNumbers m = Numbers(*p.memo);
  std::vector<uint8_t>& record = records[r];
  uint32_t first = GetU32LE(&record[field]);
  uint32_t length = GetU32LE(&record[field + 4]);
  const uint32_t what = rng.Below(4);
  if (what == 0) {
    // Share another record's value.
    const auto& other = records[rng.Below(records.size())];
    const uint32_t other_field = p.memo_fields[rng.Below(p.memo_fields.size())];
    first = GetU32LE(&other[other_field]);
    length = GetU32LE(&other[other_field + 4]);
  }
  if (what == 1 || what == 3) {
    first = rng.Pick<uint32_t>({0, 1, m.h - 1, m.h, m.n - 1, m.n, m.n + 1, 0x7FFFFFFF, 0x80000000,
                                0xFFFFFFFF, m.h + rng.Below(m.n > m.h ? m.n - m.h : 1)});
  }
  if (what == 2 || what == 3) {
    length = rng.Pick<uint32_t>({0, 1, m.b, m.b + 1, 0xFFFFFFFF, 0x80000000,
                                 (m.n > first ? m.n - first : 1) * m.b, rng.Below(4 * m.b + 1),
                                 rng.Any()});
  }
  PutPointer(record, field, first, length);
  return "record " + std::to_string(r + 1) + " memo at " + std::to_string(field) + " -> " +
         Hex(first) + "/" + Hex(length);
}

// Case 0 sets only the override that Build writes over the built root. The other cases change the
// root the builder serializes.
std::string DamageMemoRoot(Parts& p, Rng& rng) {
  MemoRoot& root = p.memo->root();
  const RootNumbers m = Numbers(*p.memo);
  switch (rng.Below(4)) {
    case 0:
      p.next_block = rng.Pick<uint32_t>(
          {0, 1, m.h - 1, m.h, m.n - 1, m.n + 1, m.n + 100, kMaxRootBlocks, WildU32(rng)});
      return "root N " + Hex(*p.next_block);
    case 1:
      root.SetBlockSize(rng.Pick<uint32_t>(
          {0, 1, 2, 7, 63, 65, 512, 1024, 4096, 8192, 0xFFFF, 0x80000000, 0xFFFFFFFF, rng.Any()}));
      return "root B " + Hex(root.BlockSize());
    case 2:
      root.SetStoredFreeCount(rng.Pick<uint16_t>({0, 1, 125, 126, 127, 200, WildU16(rng)}));
      return "root free count " + std::to_string(root.StoredFreeCount());
    default:
      root.SetVersion(rng.Pick<uint16_t>({0, 1, 2, 0xFFFF}));
      return "root version " + std::to_string(root.Version());
  }
}

// k runs over the used slots plus one. When k equals the stored count, the run is appended through
// the builder; otherwise slot k is overwritten. live_first is the first block of record 1's first
// memo value, so a free run can claim a block that value holds.
std::string DamageFreeRun(Parts& p, Rng& rng) {
  MemoRoot& root = p.memo->root();
  const RootNumbers m = Numbers(*p.memo);
  const uint32_t used = std::min<uint32_t>(root.FreeCount(), kFreeListSlots - 1);
  const uint32_t k = rng.Below(used + 1);
  const uint32_t live_first = GetU32LE(&p.table.records()[0][p.memo_fields[0]]);
  const uint32_t count = rng.Pick<uint32_t>(
      {0, 1, 0xFFFF, 0xFFFFFFFF, 0x80000000, m.n, m.n - m.h, rng.Below(8), WildU32(rng)});
  const uint32_t first = rng.Pick<uint32_t>(
      {0, m.h - 1, m.h, m.n - 1, m.n, 0xFFFFFFFF, 0x80000000, live_first, rng.Below(m.n + 1)});
  if (k == root.StoredFreeCount()) {
    p.memo->AddFreeRun(first, count);
  } else {
    root.SetFreeRun(k, count, first);
  }
  return "free run " + std::to_string(k) + " " + Hex(first) + "+" + Hex(count);
}

// Chains exist only in an extended root, so a version 0 memo is raised to version 1 and the note
// says so. The cases give a chain that loops on itself, a two-block loop with zero or one counts,
// a head at or past n, a huge run, a link into the header blocks, or every slot at one head.
std::string DamageChain(Parts& p, Rng& rng) {
  MemoRoot& root = p.memo->root();
  std::string what;
  if (!root.HasExtendedRoot()) {
    root.SetVersion(1);
    what = "version 1, ";
  }
  const RootNumbers m = Numbers(*p.memo);
  const uint32_t slot = rng.Below(kExtendedSlots);
  // Heads are only written into blocks near the file's start, so the built
  // file stays small whatever the root says.
  auto block = [&] { return rng.Below(std::min<uint32_t>(m.n, 1024) + 2); };
  const uint32_t h1 = block();
  const uint32_t h2 = block();
  switch (rng.Below(7)) {
    case 0:
      p.memo->SetChainHead(slot, h1).PutFreeBlockHead(h1, rng.Below(2), h1);
      return what + "chain " + std::to_string(slot) + " loops on " + Hex(h1);
    case 1:
      p.memo->SetChainHead(slot, h1).PutFreeBlockHead(h1, 0, h2).PutFreeBlockHead(h2, 0, h1);
      return what + "chain " + std::to_string(slot) + " empty loop " + Hex(h1) + "," + Hex(h2);
    case 2:
      p.memo->SetChainHead(slot, h1).PutFreeBlockHead(h1, 1, h2).PutFreeBlockHead(h2, 1, h1);
      return what + "chain " + std::to_string(slot) + " loop " + Hex(h1) + "," + Hex(h2);
    case 3: {
      const uint32_t head = rng.Pick<uint32_t>({m.n, m.n + 7, 0x7FFFFFFF, 0xFFFFFFFF});
      p.memo->SetChainHead(slot, head);
      return what + "chain " + std::to_string(slot) + " head " + Hex(head);
    }
    case 4: {
      const uint32_t count = rng.Pick<uint32_t>({0xFFFFFFFF, 0x80000000, m.n});
      p.memo->SetChainHead(slot, h1).PutFreeBlockHead(h1, count, 0);
      return what + "chain " + std::to_string(slot) + " run " + Hex(h1) + "+" + Hex(count);
    }
    case 5: {
      const uint32_t next = rng.Pick<uint32_t>({1, m.h - 1});
      p.memo->SetChainHead(slot, h1).PutFreeBlockHead(h1, 1, next);
      return what + "chain " + std::to_string(slot) + " into header " + Hex(next);
    }
    default:
      for (uint32_t s = 0; s < kExtendedSlots; ++s) p.memo->SetChainHead(s, h1);
      p.memo->PutFreeBlockHead(h1, 1 + rng.Below(3), rng.Chance(50) ? 0 : h2);
      return what + "every chain at " + Hex(h1);
  }
}

// Raw damage, done on the built bytes.

std::string FlipBytes(std::vector<uint8_t>& bytes, size_t head, Rng& rng) {
  // Half the flips land in the first `head` bytes and the rest anywhere. The positions go into the
  // note, comma-separated.
  if (bytes.empty()) return "nothing to flip";
  const uint32_t flips = 1 + rng.Below(8);
  std::string at;
  for (uint32_t i = 0; i < flips; ++i) {
    const size_t span = rng.Chance(50) ? std::min(head, bytes.size()) : bytes.size();
    const size_t pos = rng.Below(span);
    bytes[pos] ^= static_cast<uint8_t>(1 + rng.Below(255));
    // Two appends: GCC 12 warns (-Wrestrict) on "..." + std::string&& at -O3.
    if (i != 0) at += ",";
    at += std::to_string(pos);
  }
  return "flipped bytes " + at;
}

// Writes a wild value little-endian, 1, 2, 4 or 8 bytes wide, at one of eight fixed header
// positions. A table too short for the chosen position is left alone.
std::string RawHeaderValue(std::vector<uint8_t>& table, Rng& rng) {
  struct Field {
    uint32_t offset, width;
  };
  const Field f =
      rng.Pick<Field>({{24, 4}, {32, 4}, {36, 4}, {80, 4}, {88, 1}, {356, 2}, {358, 2}, {360, 8}});
  if (table.size() < f.offset + f.width) return "header too short for a value";
  uint64_t v = WildU32(rng);
  // An 8-byte value takes one wild draw as its high half and another as its low half.
  if (f.width == 8) v = (v << 32) | WildU32(rng);
  for (uint32_t i = 0; i < f.width; ++i) table[f.offset + i] = static_cast<uint8_t>(v >> (8 * i));
  return "header bytes at " + std::to_string(f.offset) + " = " + Hex(v);
}

// Offsets 0 and 4 take a 32-bit big-endian value; offsets 8 and 10 take its low 16 bits
// little-endian. Twelve bytes are needed for the one at 10.
std::string RawRootValue(std::vector<uint8_t>& memo, Rng& rng) {
  if (memo.size() < 12) return "root too short for a value";
  const uint32_t offset = rng.Pick<uint32_t>({0, 4, 8, 10});
  const uint32_t v = WildU32(rng);
  if (offset < 8) {
    PutU32BE(&memo[offset], v);
  } else {
    PutU16LE(&memo[offset], static_cast<uint16_t>(v));
  }
  return "root bytes at " + std::to_string(offset) + " = " + Hex(v);
}

// For a non-empty file, 60% of the time, cuts to one of `cuts` or to a random smaller size; the
// clamp means it never grows. Otherwise appends 1 to 300 bytes, all zeros or all random.
std::string Resize(std::vector<uint8_t>& bytes, std::initializer_list<size_t> cuts, Rng& rng) {
  if (rng.Chance(60) && !bytes.empty()) {
    size_t size = rng.Chance(50) ? cuts.begin()[rng.Below(cuts.size())] : rng.Below(bytes.size());
    size = std::min(size, bytes.size());
    bytes.resize(size);
    return "cut to " + std::to_string(size);
  }
  const uint32_t extra = 1 + rng.Below(300);
  const bool noise = rng.Chance(50);
  for (uint32_t i = 0; i < extra; ++i) {
    bytes.push_back(noise ? static_cast<uint8_t>(rng.Any()) : 0);
  }
  return "extended by " + std::to_string(extra);
}

// Resizes the table (or lowers its record count) so that its header's size
// rule holds and the damage reaches the record scan and the memo check.
std::string KeepSizeRule(std::vector<uint8_t>& table) {
  // A table shorter than its header gets an empty note and is left as it is.
  if (table.size() < kTableHeaderSize) return "";
  TableHeader h;
  std::copy(table.begin(), table.begin() + kTableHeaderSize, h.data());
  uint64_t size = h.ExpectedFileSize();
  // Past kMaxTableBytes, the count is lowered to the records that fit in the file as it stands:
  // 1000 bytes at offset 400 with 20-byte records give 30. A zero length or an offset past the cap
  // leaves the table alone.
  if (size > kMaxTableBytes) {
    if (h.RecordLength() == 0 || h.FirstRecordOffset() > kMaxTableBytes) return "";
    const uint64_t room = std::max<uint64_t>(table.size(), h.FirstRecordOffset());
    const auto count = static_cast<uint32_t>((room - h.FirstRecordOffset()) / h.RecordLength());
    // Written into the bytes as well as into the copy, since ExpectedFileSize reads the copy.
    PutU32LE(&table[24], count);
    h.SetRecordCount(count);
    size = h.ExpectedFileSize();
  }
  table.resize(size, 0);
  return ", size rule kept at " + std::to_string(size);
}

// A record length and count drawn together, the size rule then kept, so
// that odd geometries reach the record scan and the memo check.
std::string RawGeometry(std::vector<uint8_t>& table, uint32_t record_length, Rng& rng) {
  // 0 and 0xFFFFFFFF appear twice in their lists, so they are drawn twice as often. The last count
  // pick keeps the current count.
  if (table.size() < kTableHeaderSize) return "table too short for a geometry";
  const uint32_t length = rng.Pick<uint32_t>(
      {0, 0, 1, 4, 5, 6, 8, record_length - 1, record_length + 1, 2 * record_length});
  const uint32_t count =
      rng.Pick<uint32_t>({0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, GetU32LE(&table[24])});
  PutU32LE(&table[36], length);
  PutU32LE(&table[24], count);
  return "RecordLength " + Hex(length) + " RecordCount " + Hex(count) + KeepSizeRule(table);
}

// Every step before kFlipTable works on Parts. IsStructural depends on this order.
enum class Step {
  kHeaderField,
  kFieldHeader,
  kRecordFlags,
  kRecordBytes,
  kMemoPointer,
  kMemoRoot,
  kFreeRun,
  kChain,
  kFlipTable,
  kFlipMemo,
  kRawHeader,
  kRawGeometry,
  kRawRoot,
  kResizeTable,
  kResizeMemo,
};

bool IsStructural(Step s) { return s < Step::kFlipTable; }

}  // namespace

const char* FixtureKindName(FixtureKind kind) {
  switch (kind) {
    case FixtureKind::kPlain:
      return "plain";
    case FixtureKind::kCounters:
      return "counters";
    case FixtureKind::kEncrypted:
      return "encrypted";
    case FixtureKind::kMemoV0:
      return "memo_v0";
    case FixtureKind::kMemoV1:
      return "memo_v1";
    case FixtureKind::kEncryptedMemo:
      return "encrypted_memo";
  }
  return "?";
}

// The files DamageFiles starts from, built with no damage.
TableFiles SoundFiles(FixtureKind kind) {
  Parts p = MakeParts(kind);
  return Build(p);
}

DamagedFiles DamageFiles(FixtureKind kind, uint32_t seed) {
  Rng rng(seed);
  Parts p = MakeParts(kind);
  const bool has_memo = p.memo.has_value();

  std::vector<Step> steps;
  // A root claiming billions of blocks, alone: see kMaxRootBlocks.
  const bool huge_root = has_memo && rng.Chance(4);
  if (!huge_root) {
    // kRawGeometry appears twice, and with a memo kMemoPointer does too, so each is drawn twice as
    // often.
    std::vector<Step> choices = {Step::kHeaderField, Step::kFieldHeader, Step::kRecordFlags,
                                 Step::kRecordBytes, Step::kFlipTable,   Step::kRawHeader,
                                 Step::kRawGeometry, Step::kRawGeometry, Step::kResizeTable};
    if (has_memo) {
      choices.insert(choices.end(),
                     {Step::kMemoPointer, Step::kMemoPointer, Step::kMemoRoot, Step::kFreeRun,
                      Step::kChain, Step::kFlipMemo, Step::kRawRoot, Step::kResizeMemo});
    }
    const uint32_t count = 1 + rng.Below(3);
    for (uint32_t i = 0; i < count; ++i) steps.push_back(choices[rng.Below(choices.size())]);
    // Puts the structural steps first and keeps the draw order within each group. Structural steps
    // must run before Build.
    std::stable_partition(steps.begin(), steps.end(), IsStructural);
  }

  std::string what;
  auto note = [&what](const std::string& text) { what += (what.empty() ? "" : "; ") + text; };
  if (huge_root) {
    const uint32_t n = rng.Pick<uint32_t>({0xFFFFFFFF, 0xFFFFFFFE, 0x80000000, 0x10000000});
    p.next_block = n;
    note("root N " + Hex(n) + " alone");
  }
  // i carries on past the structural steps, so the second loop starts at the first raw step.
  size_t i = 0;
  for (; i < steps.size() && IsStructural(steps[i]); ++i) {
    switch (steps[i]) {
      case Step::kHeaderField:
        note(DamageHeaderField(p, rng));
        break;
      case Step::kFieldHeader:
        note(DamageFieldHeader(p, rng));
        break;
      case Step::kRecordFlags:
        note(DamageRecordFlags(p, rng));
        break;
      case Step::kRecordBytes:
        note(DamageRecordBytes(p, rng));
        break;
      case Step::kMemoPointer:
        note(DamageMemoPointer(p, rng));
        break;
      case Step::kMemoRoot:
        note(DamageMemoRoot(p, rng));
        break;
      case Step::kFreeRun:
        note(DamageFreeRun(p, rng));
        break;
      // kChain is the only structural step not named above.
      default:
        note(DamageChain(p, rng));
        break;
    }
  }

  DamagedFiles out{Build(p), ""};
  TableFiles& f = out.files;
  for (; i < steps.size(); ++i) {
    switch (steps[i]) {
      case Step::kFlipTable:
        note("table " + FlipBytes(f.table, kTableHeaderSize + 200, rng));
        break;
      case Step::kFlipMemo:
        note("memo " + FlipBytes(f.memo, 2 * kMemoRootSize, rng));
        break;
      case Step::kRawHeader:
        note(RawHeaderValue(f.table, rng));
        break;
      case Step::kRawGeometry:
        note(RawGeometry(f.table, p.record_length, rng));
        break;
      case Step::kRawRoot:
        note(RawRootValue(f.memo, rng));
        break;
      case Step::kResizeTable:
        note("table " + Resize(f.table, {0, 1, 399, 400, 401}, rng));
        break;
      // kResizeMemo, drawn only when there is a memo.
      default:
        note("memo " + Resize(f.memo, {0, 1, 8, 12, 1023, 1024, 2047, 2048}, rng));
        break;
    }
  }
  // 40% of the time the size rule is brought back after all the damage, which can undo a resize.
  if (rng.Chance(40)) what += KeepSizeRule(f.table);
  // Any root claim above kMaxRootBlocks left by the steps is cut to it, except for the lone huge
  // root.
  if (!huge_root && f.memo.size() >= 4 && GetU32BE(f.memo.data()) > kMaxRootBlocks) {
    PutU32BE(f.memo.data(), kMaxRootBlocks);
    what += ", root N capped at " + std::to_string(kMaxRootBlocks);
  }
  out.steps = what;
  return out;
}

// The memo file is written only when the fixture names one.
bool WriteTableFiles(const std::string& dir, const TableFiles& files) {
  if (!WriteBytes(dir + "/" + files.table_name, files.table)) return false;
  return files.memo_name.empty() || WriteBytes(dir + "/" + files.memo_name, files.memo);
}

}  // namespace corvex::testing
