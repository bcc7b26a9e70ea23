/*
 * Writes a dry run's change list: a head for each file, then lines of at most 64 bytes, each
 * giving its offset, its count, the field the bytes lie in, and the old and new bytes in hex. A
 * Namer reads the table header or the memo root from the files on disk and maps each offset to a
 * Field whose end cuts a line short, so no line runs across a field boundary. One WriteChangeList
 * walks ranges held in memory. The other takes pieces from the overlay, which PieceWriter joins
 * and writes out each time a MiB is held. ChangedBytes and WriteChangeSummary give the count of
 * bytes per file.
 */
#include "safety/change_list.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "memo/memo_format.h"
#include "table/table_format.h"

namespace corvex {
namespace {

// Bytes per line: a long run continues on the next line.
constexpr uint64_t kLineBytes = 64;

// The field a byte lies in: bytes up to `end` belong to it. A `ranged` field
// is named with the bytes shown, counted from `unit` (a record, a field
// header, a block).
struct Field {
  std::string name;
  // The first offset past the field (exclusive); UINT64_MAX where nothing bounds it.
  uint64_t end = 0;
  // The offset the shown byte range counts from; read only when `ranged` is set.
  uint64_t unit = 0;
  bool ranged = false;
};

// `offset` counts from the start of the structure, not of the file.
struct NamedSpan {
  uint32_t offset;
  uint32_t size;
  const char* name;
};

// These must be in ascending order of offset: AmongNamed stops at the first span that lies beyond
// the offset.
constexpr std::array<NamedSpan, 10> kHeaderFields = {{
    {0, 16, "Signature"},
    {24, 4, "RecordCount"},
    {32, 4, "FirstRecordOffset"},
    {36, 4, "RecordLength"},
    {56, kPasswordMarkerSize, "PasswordMarker"},
    {80, 4, "NextAutoinc"},
    {88, 1, "TableFlags"},
    {356, 2, "ClearPrefixLength"},
    {358, 2, "FieldCount"},
    {360, 8, "RowVersion"},
}};

constexpr std::array<NamedSpan, 4> kRootFields = {{
    {0, 4, "NextBlock"},
    {4, 4, "BlockSize"},
    {8, 2, "StoredFreeCount"},
    {10, 2, "Version"},
}};

// A named field among `fields` (ascending) at `offset` of a structure that
// starts at `unit` and ends at `stop`; the bytes between them are named by
// `prefix` and their range.
template <size_t N>
Field AmongNamed(const std::array<NamedSpan, N>& fields, const std::string& prefix, uint64_t unit,
                 uint64_t stop, uint64_t offset) {
  // With the header fields, offset 25 lies in RecordCount and ends at 28. Offset 20 meets no span;
  // the loop stops at RecordCount, so 20 to 23 are named "header" and shown as bytes 20-23.
  const uint64_t at = offset - unit;
  uint64_t gap_end = stop;
  for (const NamedSpan& f : fields) {
    if (at >= f.offset && at < uint64_t{f.offset} + f.size) {
      return {prefix + f.name, unit + f.offset + f.size};
    }
    if (f.offset > at) {
      gap_end = unit + f.offset;
      break;
    }
  }
  // The prefix loses its trailing space ("memo root " becomes "memo root"), and an empty prefix
  // becomes "header". The gap after the last span ends at `stop`.
  return {prefix.empty() ? "header" : prefix.substr(0, prefix.size() - 1), std::min(gap_end, stop),
          unit, true};
}

// Upper-cases ASCII letters only, so ".kvb" and ".Kvb" also match.
bool EndsWithMemoExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return tail == ".KVB";
}

// Where the last whole record of a table of `length` bytes ends.
uint64_t RecordsEnd(const TableHeader& header, uint64_t length) {
  const uint64_t first = header.FirstRecordOffset();
  const uint32_t record_length = header.RecordLength();
  if (record_length == 0 || length <= first) return first;
  return first + (length - first) / record_length * record_length;
}

class TableLayout {
 public:
  TableLayout(const TableHeader& header, uint64_t length)
      : header_(header),
        fields_end_(kFieldHeadersOffset + uint64_t{header.FieldCount()} * kFieldHeaderSize),
        first_(header.FirstRecordOffset()),
        records_end_(RecordsEnd(header, length)) {}

  Field At(uint64_t offset) const {
    if (offset < kTableHeaderSize) {
      return AmongNamed(kHeaderFields, "", 0, kTableHeaderSize, offset);
    }
    // Records are tested before field headers, so an offset at or past the first record is a
    // record even when FieldCount claims more headers. records_end_ exceeds first_ only when
    // RecordLength is non-zero, so the division never divides by 0.
    if (offset >= first_) {
      if (offset >= records_end_) return {"past the records", UINT64_MAX};
      const uint64_t length = header_.RecordLength();
      const uint64_t index = (offset - first_) / length;
      const uint64_t start = first_ + index * length;
      const std::string record = "record " + std::to_string(index + 1);
      // Each record's first byte gets a line of its own. With records of 50 bytes from 1000,
      // offset 1050 is "record 2 deleted byte", and 1051 starts "record 2" counted from 1050.
      if (offset == start) return {record + " deleted byte", start + 1};
      return {record, start + length, start, true};
    }
    if (offset < fields_end_) {
      const uint64_t k = (offset - kFieldHeadersOffset) / kFieldHeaderSize;
      const uint64_t start = kFieldHeadersOffset + k * kFieldHeaderSize;
      static constexpr std::array<NamedSpan, 2> kEntryFields = {{
          {129, 2, "FieldType"},
          {131, 4, "FieldOffset"},
      }};
      Field f = AmongNamed(kEntryFields, "field header " + std::to_string(k) + " ", start,
                           start + kFieldHeaderSize, offset);
      // A field header that runs into the first record is cut off where the records begin.
      f.end = std::min(f.end, first_);
      return f;
    }
    // The bytes between the last field header and the first record, counted from the end of the
    // field headers.
    return {"before the records", first_, fields_end_, true};
  }

 private:
  TableHeader header_;
  uint64_t fields_end_;
  uint64_t first_;
  uint64_t records_end_;
};

class MemoLayout {
 public:
  explicit MemoLayout(const MemoRoot& root)
      : block_size_(root.BlockSize()), root_end_(root.StoredSize()) {}

  Field At(uint64_t offset) const {
    // The first 16 bytes are the named fields, and the rest of the root is 8-byte free-list slots:
    // offset 30 is slot 1, which ends at 32.
    if (offset < kMemoRootSize) {
      if (offset < 16) return AmongNamed(kRootFields, "memo root ", 0, 16, offset);
      const uint64_t slot = (offset - 16) / 8;
      return {"memo root free list slot " + std::to_string(slot), 16 + (slot + 1) * 8};
    }
    if (offset < root_end_) {
      const uint64_t slot = (offset - kExtendedRootOffset) / 8;
      return {"memo root chain slot " + std::to_string(slot), kExtendedRootOffset + (slot + 1) * 8};
    }
    // A block size of 0 cannot divide the file, so everything after the root is one unbounded
    // "memo" field counted from offset 0.
    if (block_size_ == 0) return {"memo", UINT64_MAX, 0, true};
    // Blocks count from the start of the file: with 512-byte blocks, offset 1300 is in "memo block
    // 2", bytes 276 onward.
    const uint64_t block = offset / block_size_;
    return {"memo block " + std::to_string(block), (block + 1) * block_size_, block * block_size_,
            true};
  }

 private:
  uint64_t block_size_;
  uint64_t root_end_;
};

// Names bytes by the layout of their file as it is on disk; bytes of a file
// whose layout cannot be read are named by their offsets alone.
class Namer {
 public:
  // Any failed open or read, or a table without its signature, leaves both layouts empty. The
  // table layout uses the old length, because the header comes from the file as it is on disk.
  Namer(const FileChanges& file, FileSystem& originals) {
    std::unique_ptr<File> in = originals.Open(file.path, OpenMode::kRead);
    if (!in) return;
    if (EndsWithMemoExtension(file.path)) {
      MemoRoot root;
      if (!ReadFullyAt(*in, 0, root.data(), kMemoRootSize)) return;
      if (root.HasExtendedRoot() &&
          !ReadFullyAt(*in, kExtendedRootOffset, root.extended_data(), kExtendedRootSize)) {
        return;
      }
      memo_.emplace(root);
    } else {
      TableHeader header;
      if (!ReadFullyAt(*in, 0, header.data(), kTableHeaderSize) || !header.HasSignature()) return;
      table_.emplace(header, file.old_length);
    }
  }

  Field At(uint64_t offset) const {
    if (table_) return table_->At(offset);
    if (memo_) return memo_->At(offset);
    // With no layout, lines show "bytes A-B" counted from the start of the file.
    return {"", UINT64_MAX, 0, true};
  }

 private:
  std::optional<TableLayout> table_;
  std::optional<MemoLayout> memo_;
};

void PutHex(std::ostream& out, const std::vector<uint8_t>& bytes, uint64_t from, uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // An empty side prints as "-".
  if (n == 0) {
    out << '-';
    return;
  }
  for (uint64_t i = from; i < from + n; ++i)
    out << kDigits[bytes[i] >> 4] << kDigits[bytes[i] & 15];
}

// The path on one line whatever it holds: control bytes and the backslash
// as \xHH.
void PutPath(std::ostream& out, const std::string& path) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped as well, so every backslash in the output starts an escape.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out << "\\x" << kDigits[c >> 4] << kDigits[c & 15];
    } else {
      out << ch;
    }
  }
}

// Writes the lines of `range` until fewer than `keep` + 1 bytes are left
// (all of them for 0); returns the bytes written. A line's length depends on
// where the range ends only within its last kLineBytes.
uint64_t WriteRange(std::ostream& out, const ChangedRange& range, const Namer& namer,
                    uint64_t keep = 0) {
  // With 1 MiB plus 10 bytes held and `keep` at 64, lines are written until 64 or fewer bytes
  // remain. Those bytes are kept back, because the next piece may lengthen their line.
  const uint64_t size = range.new_bytes.size();
  uint64_t done = 0;
  while (size - done > keep) {
    const uint64_t at = range.offset + done;
    const Field field = namer.At(at);
    const uint64_t n = std::min({size - done, field.end - at, kLineBytes});
    out << "  " << at << ' ' << n << ' ' << field.name;
    if (field.ranged) {
      // For example, 20 bytes at 1060 in a record starting at 1050 show as "record 2 bytes 10-29".
      // There is no space before "bytes" when the name is empty.
      out << (field.name.empty() ? "" : " ") << "bytes " << at - field.unit << '-'
          << at + n - 1 - field.unit;
    }
    out << ": ";
    // The old side is printed only when the range has old bytes.
    PutHex(out, range.old_bytes, done, range.old_bytes.empty() ? 0 : n);
    out << " -> ";
    PutHex(out, range.new_bytes, done, n);
    out << '\n';
    done += n;
  }
  return done;
}

// Joins the pieces of each range and writes the range a MiB at a time.
class PieceWriter {
 public:
  PieceWriter(std::ostream& out, const Namer& namer) : out_(out), namer_(namer) {}

  // A piece joins the held range only when it starts exactly where that range ends and both have
  // old bytes or both lack them; otherwise the held range is written in full first.
  void Add(ChangedRange&& piece) {
    if (held_ && pending_.offset + pending_.new_bytes.size() == piece.offset &&
        pending_.old_bytes.empty() == piece.old_bytes.empty()) {
      Append(pending_.old_bytes, piece.old_bytes);
      Append(pending_.new_bytes, piece.new_bytes);
    } else {
      Finish();
      pending_ = std::move(piece);
      held_ = true;
    }
    // Once a MiB is held, everything but the tail is written, the written bytes are cut from the
    // front, and the offset moves on, so the tail still meets the next piece.
    if (pending_.new_bytes.size() < kHeld) return;
    const uint64_t written = WriteRange(out_, pending_, namer_, kLineBytes);
    const auto drop = [written](std::vector<uint8_t>& bytes) {
      // An empty old side has nothing to cut, and erasing `written` bytes from it would run past
      // its end.
      if (!bytes.empty())
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(written));
    };
    drop(pending_.old_bytes);
    drop(pending_.new_bytes);
    pending_.offset += written;
  }

  // Must be called after a file's last piece; nothing else writes the held tail.
  void Finish() {
    if (held_) WriteRange(out_, pending_, namer_);
    held_ = false;
  }

 private:
  static constexpr uint64_t kHeld = uint64_t{1} << 20;

  static void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
  }

  std::ostream& out_;
  // The Namer is held by reference and must outlive the writer.
  const Namer& namer_;
  ChangedRange pending_;
  bool held_ = false;
};

void WriteFileHead(std::ostream& out, const FileChanges& file) {
  out << "file ";
  PutPath(out, file.path);
  out << '\n';
  // The length line appears only when the length changes, and the error line only when there is an
  // error.
  if (file.old_length != file.new_length) {
    out << "  length " << file.old_length << " -> " << file.new_length << '\n';
  }
  if (!file.error.empty()) out << "  error: " << file.error << '\n';
}

}  // namespace

void WriteChangeList(std::ostream& out, const std::vector<FileChanges>& changes,
                     FileSystem& originals) {
  out << "corvex change list\n";
  for (const FileChanges& file : changes) {
    WriteFileHead(out, file);
    const Namer namer(file, originals);
    for (const ChangedRange& range : file.ranges) WriteRange(out, range, namer);
  }
}

// `i` is passed to ForEachPiece as the file's index, so `files` must be in the overlay's order. A
// new writer for each file keeps pieces of different files from joining.
void WriteChangeList(std::ostream& out, const std::vector<FileChanges>& files,
                     OverlayFileSystem& overlay, FileSystem& originals) {
  out << "corvex change list\n";
  for (size_t i = 0; i < files.size(); ++i) {
    WriteFileHead(out, files[i]);
    const Namer namer(files[i], originals);
    PieceWriter writer(out, namer);
    overlay.ForEachPiece(i, [&writer](ChangedRange&& piece) { writer.Add(std::move(piece)); });
    writer.Finish();
  }
}

uint64_t ChangedBytes(const FileChanges& file) {
  // Bytes cut off count in full: an old length of 100, a new length of 80 and one range of 5 bytes
  // give 25.
  uint64_t n = file.old_length > file.new_length ? file.old_length - file.new_length : 0;
  // With no ranges held, the stored range_bytes count stands in for them.
  if (file.ranges.empty()) return n + file.range_bytes;
  for (const ChangedRange& range : file.ranges) n += range.new_bytes.size();
  return n;
}

uint64_t ChangedBytes(const std::vector<FileChanges>& changes) {
  uint64_t n = 0;
  for (const FileChanges& file : changes) n += ChangedBytes(file);
  return n;
}

void WriteChangeSummary(std::ostream& out, const std::vector<FileChanges>& changes) {
  // This line appears only for an empty list.
  if (changes.empty()) out << "corvex: dry run: no file would change\n";
  for (const FileChanges& file : changes) {
    out << "corvex: dry run: ";
    PutPath(out, file.path);
    const uint64_t n = ChangedBytes(file);
    // "byte" is used only for exactly 1.
    out << ": " << n << (n == 1 ? " byte" : " bytes") << " would change\n";
  }
}

}  // namespace corvex
