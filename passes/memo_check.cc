// The memo check and repair of one table. Opens the memo file and reads its
// root, then walks every record's memo pointers, marking the blocks of live
// values in a BlockMap to find pointers outside the file or into the header
// area and blocks claimed twice. The root's free list and, in version 1
// files, the extended free chains are then verified against the same map. In
// check mode every record touching a shared block is reported and the space
// held by no record is noted; in fix mode bad pointers are reset, shared
// values copied, bad free-list entries and chains dropped and the root
// written back. Memory: the map (one bit per block), one record buffer, and
// the list of shared blocks; all released before the call returns.
//
// Relies on: the table opened by its pass with its field headers loaded
// (deciphered when the table is encrypted): for the fix pass opened for
// writing, after the record repair.
//
// Leaves behind: in fix mode, a memo file in which each live value has
// blocks of its own and the free lists name only free blocks; in check mode,
// the counts of what it found for the entry's reasons. The table stays open
// for its pass to close.

#include "passes/memo_check.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <vector>

#include "memo/block_map.h"
#include "memo/memo_format.h"
#include "passes/memo_copy.h"
#include "passes/memo_overlap.h"
#include "platform/environment.h"
#include "run/progress_batch.h"
#include "table/record_io.h"
#include "table/table_files.h"

namespace corvex {
namespace {

// The fewest blocks a root write claims ahead of the copies.
constexpr uint64_t kCopyBlocksAhead = 64;

// How far a walk along an extended free chain may go: it reaches `steps`
// heads (indices 0 ... steps - 1) and then either comes back to one it has
// visited (`loops`) or has ended.
struct ChainExtent {
  bool loops = false;
  uint64_t steps = 0;
};

// The head after `block` in its chain; false at the chain's end or when the
// head cannot be read.
bool NextHead(File& memo, uint32_t block_size, uint32_t block, uint32_t* next) {
  uint32_t count = 0;
  return ReadFreeBlockHead(memo, block_size, block, &count, next) == StepOutcome::kOk && *next != 0;
}

// Measures the chain from `head` by reading its heads only, with Brent's
// cycle finding, so that a loop is found in constant memory however long the
// chain: the first head visited twice is the loop's start (index mu), met
// again at index mu + lambda.
ChainExtent MeasureChain(File& memo, uint32_t block_size, uint32_t head) {
  uint64_t index = 0;  // of `hare`
  uint32_t tortoise = head;
  uint32_t hare = head;
  uint64_t power = 1;
  uint64_t lambda = 0;
  do {
    if (power == lambda) {
      tortoise = hare;
      power *= 2;
      lambda = 0;
    }
    if (!NextHead(memo, block_size, hare, &hare)) return ChainExtent{false, index + 1};
    ++index;
    ++lambda;
  } while (tortoise != hare);

  // The reads below repeat ones that succeeded; if they now fail, the walk
  // is bounded at what was seen.
  const ChainExtent seen{false, index + 1};
  tortoise = head;
  hare = head;
  for (uint64_t i = 0; i < lambda; ++i) {
    if (!NextHead(memo, block_size, hare, &hare)) return seen;
  }
  uint64_t mu = 0;
  while (tortoise != hare) {
    if (!NextHead(memo, block_size, tortoise, &tortoise) ||
        !NextHead(memo, block_size, hare, &hare)) {
      return seen;
    }
    ++mu;
  }
  return ChainExtent{true, mu + lambda};
}

// How far the opening of a memo file and the reading of its root got.
enum class RootStep {
  kOpenFailed,
  kSizeUnknown,
  kSeekStartFailed,
  kRootUnreadable,
  kUnknownVersion,
  kExtendedUnreadable,
  kBlockSizeZero,
  kRead,
};

struct RootRead {
  std::unique_ptr<File> memo;
  MemoRoot root;
  uint64_t file_size = 0;
  RootStep step = RootStep::kOpenFailed;
};

// Opens the memo file and reads its root, logging nothing: MemoChecker logs
// what it found, whether it read the root itself or a ride did before.
RootRead ReadRoot(FileSystem& fs, const std::string& path, bool fix) {
  RootRead read;
  read.memo = fs.Open(path, fix ? OpenMode::kReadWrite : OpenMode::kRead);
  if (!read.memo) return read;
  File& memo = *read.memo;
  const Result<uint64_t> end = memo.Seek(0, SeekFrom::kEnd);
  read.step = RootStep::kSizeUnknown;
  if (!end.ok() || *end == 0) return read;
  read.file_size = *end;
  read.step = RootStep::kSeekStartFailed;
  if (memo.Seek(0, SeekFrom::kBegin) != 0) return read;
  read.step = RootStep::kRootUnreadable;
  if (memo.Read(read.root.data(), kMemoRootSize) != kMemoRootSize) return read;
  read.step = RootStep::kUnknownVersion;
  if (!read.root.IsKnownVersion()) return read;
  read.step = RootStep::kExtendedUnreadable;
  if (read.root.HasExtendedRoot() &&
      memo.Read(read.root.extended_data(), kExtendedRootSize) != kExtendedRootSize) {
    return read;
  }
  read.step = read.root.BlockSize() == 0 ? RootStep::kBlockSizeZero : RootStep::kRead;
  return read;
}

// The blocks a root read in full gives: its block size (B), the next block
// (N) and the header's blocks (H).
struct MemoGeometry {
  uint32_t block_size = 0;
  uint32_t next_block = 0;
  uint32_t header_blocks = 0;
  // log2 of B when B is a power of two, else -1: a shift in place of a
  // division in every value's block count.
  int block_shift = -1;

  uint32_t BlockCount(uint32_t length) const {
    if (block_shift < 0) return MemoBlockCount(length, block_size);
    return static_cast<uint32_t>((uint64_t{length} + block_size - 1) >> block_shift);
  }
};

MemoGeometry GeometryOf(const RootRead& read) {
  MemoGeometry g;
  g.block_size = read.root.BlockSize();
  // A root may claim more blocks than the file holds: blocks past the real
  // end are past the end, and a copy appends at the real end.
  const uint64_t file_blocks =
      read.file_size / g.block_size + (read.file_size % g.block_size != 0 ? 1 : 0);
  g.next_block = static_cast<uint32_t>(std::min<uint64_t>(read.root.NextBlock(), file_blocks));
  g.header_blocks = read.root.HeaderBytes() / g.block_size;
  if (std::has_single_bit(g.block_size)) g.block_shift = std::countr_zero(g.block_size);
  return g;
}

}  // namespace

struct MemoRide::State {
  RootRead read;
  MemoGeometry geometry;
  bool mapped = false;  // `map` covers the root's blocks
  bool riding = false;
  uint32_t record_length = 0;
  std::vector<uint32_t> pointers;  // where the memo fields' pointers lie in a record
  BlockMap map;
  uint64_t live_blocks = 0;
  uint32_t taken = 0;      // records 1 ... taken
  uint32_t forked_at = 0;  // a fork's: the records the ride it was forked from would take first
  ZeroBuffer lone_record;  // a record read on its own

  // Marks the values of `record` as the walk would, when it would log
  // nothing for it; else leaves the map as it was and returns false.
  bool TakeOne(const uint8_t* record) {
    // The walk deciphers an enciphered record, or logs it; a deleted one
    // holds no value.
    if ((record[0] & (kRecordEncrypted | kRecordDeleted)) != 0) {
      return (record[0] & kRecordEncrypted) == 0;
    }
    uint64_t blocks_taken = 0;
    const size_t fields = pointers.size();
    for (size_t k = 0; k < fields; ++k) {
      const MemoPointer pointer = ReadMemoPointer(record + pointers[k]);
      const uint32_t blocks = geometry.BlockCount(pointer.length);
      if (blocks == 0) continue;
      const uint32_t first = pointer.first_block;
      if (first < geometry.header_blocks ||
          uint64_t{first} + blocks > uint64_t{geometry.next_block} ||
          !map.TestAndSetRun(first, blocks)) {
        Unmark(record, k);
        return false;
      }
      blocks_taken += blocks;
    }
    live_blocks += blocks_taken;
    return true;
  }

  // Takes the `count` records at `records` in turn; returns how many were
  // taken before the first that was not.
  uint64_t TakeRecords(const uint8_t* records, uint64_t count) {
    if (pointers.size() == 1) return TakeSingleValues(records, count);
    for (uint64_t i = 0; i < count; ++i) {
      if (!TakeOne(records + i * record_length)) return i;
    }
    return count;
  }

  // TakeRecords for a table of one memo field, with what each record needs
  // held in registers.
  uint64_t TakeSingleValues(const uint8_t* records, uint64_t count) {
    const uint32_t offset = pointers[0];
    const uint32_t length = record_length;
    const MemoGeometry sizes = geometry;
    BlockMap::RunMarker marker(map, sizes.header_blocks, sizes.next_block);
    uint64_t blocks_taken = 0;
    uint64_t i = 0;
    for (const uint8_t* record = records; i < count; ++i, record += length) {
      if ((record[0] & (kRecordEncrypted | kRecordDeleted)) != 0) {
        if ((record[0] & kRecordEncrypted) != 0) break;
        continue;
      }
      const MemoPointer pointer = ReadMemoPointer(record + offset);
      const uint32_t blocks = sizes.BlockCount(pointer.length);
      if (!marker.TestAndSetRun(pointer.first_block, blocks)) break;
      blocks_taken += blocks;
    }
    live_blocks += blocks_taken;
    return i;
  }

  // Clears the blocks of the values before memo field k of `record`: they
  // were all marked on blocks that were clear.
  [[gnu::noinline, gnu::cold]] void Unmark(const uint8_t* record, size_t k) {
    for (size_t j = 0; j < k; ++j) {
      const MemoPointer marked = ReadMemoPointer(record + pointers[j]);
      map.ClearRun(marked.first_block, geometry.BlockCount(marked.length));
    }
  }
};

namespace {

class MemoChecker {
 public:
  MemoChecker(OpenTable& table, FileSystem& fs, FrontEnd& front_end, MemoMode mode,
              const MemoCheckOptions& limits)
      : table_(table),
        fs_(fs),
        front_end_(front_end),
        header_(table.header),
        log_(table.log),
        mode_(mode),
        fix_(mode == MemoMode::kFix),
        limits_(limits),
        memo_path_(MemoPathFor(table.path)),
        ride_(fix_ ? nullptr : limits.ride),
        overlaps_(limits.byte_limit) {}

  StepOutcome Run();
  const MemoFindings& findings() const { return findings_; }

 private:
  // Each returns false after logging a failure that ends the call with 3.
  bool OpenAndReadRoot();
  bool AllocateBuffers();

  // Returns false when the pass stopped on a record or copy failure.
  bool RecordPass();
  // Goes on with record n's value in memo field k; `record` is the record
  // as read (record_ in fix mode).
  bool CheckField(uint32_t n, uint32_t k, const uint8_t* record);
  // `at`: where the pointer lies in the record.
  bool ResetBadPointer(uint32_t n, size_t at, uint32_t b);
  bool CopyShared(uint32_t n, uint32_t k, uint32_t first, uint32_t blocks);
  bool CoverCopies(uint32_t end);
  // Writes record n, or holds the write while copies not yet synced are
  // written: on the way to the disk a record pointing at a copy could
  // overtake the copy's bytes, and a power cut then leave it pointing at
  // what never arrived.
  StepOutcome StoreAfterCopies(uint32_t n, uint8_t* record);
  // Syncs the memo file's copies, then makes the held record writes.
  bool WriteHeldRecords();

  void CheckRootFreeList();
  void CheckExtendedChain(uint32_t slot);
  void DropChain(uint32_t slot, Problem action, const char* line);
  void OrphanNote();
  bool WriteRootBack();
  bool WriteRoot(const MemoRoot& root);
  std::string MemoFileName() const;

  OpenTable& table_;
  FileSystem& fs_;
  FrontEnd& front_end_;
  const TableHeader& header_;
  Log& log_;
  const MemoMode mode_;
  const bool fix_;
  const MemoCheckOptions& limits_;
  const std::string memo_path_;
  MemoRide* const ride_;

  std::unique_ptr<File> memo_;
  uint64_t file_size_ = 0;
  MemoRoot root_;
  uint32_t next_block_ = 0;     // N
  uint32_t block_size_ = 0;     // B
  uint32_t header_blocks_ = 0;  // H
  MemoAppend append_{};
  // The next block the root on disk gives: a record may point at a copy
  // only below it, or a fix stopped part way would leave pointers the next
  // one finds past the end and resets.
  uint32_t root_next_on_disk_ = 0;
  ZeroBuffer record_;
  std::vector<uint32_t> memo_fields_;
  BlockMap map_;
  OverlapList overlaps_;
  // Block totals for the orphan note, in 64 bits: bad and shared values are
  // counted too, and their sum must not wrap into a false note.
  uint64_t live_blocks_ = 0;
  uint32_t records_ridden_ = 0;  // records 1 ... this one taken by a ride
  uint64_t free_blocks_ = 0;
  bool problem_ = false;
  bool root_dirty_ = false;
  StepOutcome status_ = StepOutcome::kOk;
  MemoFindings findings_;
  // Record writes held until the copies they point at are synced, in the
  // order made; at most one per record, since the pass visits each once.
  struct HeldRecord {
    uint32_t n;
    std::vector<uint8_t> bytes;
  };
  std::vector<HeldRecord> held_records_;
  uint64_t held_record_bytes_ = 0;
  bool copies_unsynced_ = false;
};

// Held record writes are made, after a sync of the memo file, once this
// many are held or they hold this many bytes.
constexpr size_t kHeldRecords = 4096;
constexpr uint64_t kHeldRecordBytes = uint64_t{16} << 20;

StepOutcome MemoChecker::Run() {
  if (!fs_.Exists(memo_path_)) return StepOutcome::kOk;
  if (!OpenAndReadRoot() || !AllocateBuffers()) return StepOutcome::kFailed;

  const bool passed = RecordPass();
  // The copies made before a failure are written too: their records point
  // at them once the copies are synced.
  if (!WriteHeldRecords()) {
    problem_ = true;
    if (status_ == StepOutcome::kOk) status_ = StepOutcome::kIoFailed;
  } else if (passed) {
    CheckRootFreeList();
    if (root_.HasExtendedRoot()) {
      for (uint32_t slot = 0; slot < kExtendedSlots; ++slot) CheckExtendedChain(slot);
    }
    if (!fix_ && !overlaps_.empty()) {
      ReportOverlaps(table_, block_size_, overlaps_, &findings_.sharing_records);
    }
  }

  map_.Release();
  record_.Release();
  overlaps_.Release();
  if (!fix_) OrphanNote();
  if (fix_ && root_dirty_ && !WriteRootBack()) return StepOutcome::kFailed;
  // A repaired memo file must be on disk before its table is called fixed.
  if (fix_ && !memo_->Sync()) {
    Report(log_, LogText::kWriteFailed, {MemoFileName()});
    return StepOutcome::kFailed;
  }
  memo_.reset();

  if (problem_) return status_ != StepOutcome::kOk ? StepOutcome::kFailed : StepOutcome::kProblems;
  WriteLog(log_, "    " + MemoFileName() + " passed KVB check.\r\n");
  return status_;
}

bool MemoChecker::OpenAndReadRoot() {
  RootRead read =
      ride_ != nullptr ? std::move(ride_->state().read) : ReadRoot(fs_, memo_path_, fix_);
  memo_ = std::move(read.memo);
  root_ = read.root;
  file_size_ = read.file_size;
  if (read.step == RootStep::kOpenFailed) {
    Report(log_, LogText::kMemoNotOpened, {memo_path_});
    return false;
  }
  WriteLog(log_,
           (fix_ ? "    Memo file fix on: " : "    Memo file check on: ") + memo_path_ + "\r\n");
  switch (read.step) {
    case RootStep::kOpenFailed:
    case RootStep::kRead:
      break;
    case RootStep::kSizeUnknown:
      Report(log_, LogText::kMemoEndUnreachable, {memo_path_});
      return false;
    case RootStep::kSeekStartFailed:
      Report(log_, LogText::kMemoStartUnreachable, {memo_path_});
      return false;
    case RootStep::kRootUnreadable:
      Report(log_, LogText::kMemoRootUnreadable, {memo_path_});
      return false;
    case RootStep::kUnknownVersion:
      Report(log_, LogText::kMemoVersionUnknown, {memo_path_});
      return false;
    case RootStep::kExtendedUnreadable:
      Report(log_, LogText::kMemoExtendedRootUnreadable, {memo_path_});
      return false;
    case RootStep::kBlockSizeZero:
      Report(log_, Problem::kMemoRootInvalid,
             "    ERROR:  The memo block size is set to zero.  Unable to check memo file.\r\n");
      return false;
  }
  const MemoGeometry geometry = GeometryOf(read);
  block_size_ = geometry.block_size;
  next_block_ = geometry.next_block;
  append_ = MemoAppend{file_size_, next_block_, limits_.byte_limit,
                       [this](uint32_t end) {
                         copies_unsynced_ = true;
                         return CoverCopies(end);
                       },
                       [this](uint32_t n, uint8_t* record) { return StoreAfterCopies(n, record); }};
  root_next_on_disk_ = root_.NextBlock();
  header_blocks_ = geometry.header_blocks;
  return true;
}

bool MemoChecker::AllocateBuffers() {
  if (!AllocateWithin(record_, uint64_t{header_.RecordLength()} + 1, limits_.byte_limit)) {
    Report(log_, Problem::kOutOfMemory, "    Unable to allocate memory.\r\n");
    return false;
  }
  if (ride_ != nullptr && ride_->state().mapped) {
    // The ride marked the blocks of the records it took in a map of the
    // same root; the walk goes on after them.
    MemoRide::State& ride = ride_->state();
    map_ = std::move(ride.map);
    live_blocks_ = ride.live_blocks;
    records_ridden_ = ride.taken;
    return true;
  }
  if (!map_.Allocate(next_block_, limits_.byte_limit)) {
    Report(log_, Problem::kOutOfMemory,
           "    ERROR - could not allocate memory for memo block verification.\r\n");
    record_.Release();
    return false;
  }
  return true;
}

bool MemoChecker::RecordPass() {
  const uint32_t record_count = header_.RecordCount();
  const uint32_t length = header_.RecordLength();
  File& file = *table_.file;
  ProgressBatch progress(front_end_);
  memo_fields_ =
      MemoFieldNumbers(table_.field_headers.data(), header_.FieldCount(), header_.RecordLength());
  // Goes on with record n as read; false ends the pass.
  auto take = [&](uint32_t n, StepOutcome status, const uint8_t* record) {
    if (status == StepOutcome::kEncryptedRecord) {
      status_ = StepOutcome::kOk;
      return true;
    }
    if (status != StepOutcome::kOk) {
      status_ = status;
      return false;
    }
    for (const uint32_t k : memo_fields_) {
      if (!CheckField(n, k, record)) return false;
    }
    return true;
  };
  progress.Step(records_ridden_);
  uint64_t n64 = uint64_t{records_ridden_} + 1;
  while (n64 <= record_count) {
    // The check takes the records lying wholly in the table's read buffer in
    // place, as the scan does; the fix writes records back, and reads each
    // on its own.
    if (!fix_ && length != 0 && SeekTo(file, header_.RecordPosition(static_cast<uint32_t>(n64)))) {
      const BufferedBytes view = file.Buffered();
      const uint64_t whole = std::min<uint64_t>(view.size / length, record_count - n64 + 1);
      for (uint64_t i = 0; i < whole; ++i, ++n64) {
        const uint32_t n = static_cast<uint32_t>(n64);
        progress.Step();
        const uint8_t* record = nullptr;
        const StepOutcome status =
            TakeRecord(table_, n, view.data + i * length, record_.data(), &record);
        if (!take(n, status, record)) return false;
      }
      if (whole != 0) continue;
    }
    const uint32_t n = static_cast<uint32_t>(n64++);
    progress.Step();
    const StepOutcome status = FetchRecord(table_, n, record_.data());
    if (!take(n, status, record_.data())) return false;
  }
  return true;
}

bool MemoChecker::CheckField(uint32_t n, uint32_t k, const uint8_t* record) {
  const uint8_t* field = table_.field_headers.data() + size_t{k} * kFieldHeaderSize;
  const uint8_t* at = MemoPointerIn(record, header_.RecordLength(), field);
  if (at == nullptr) return true;
  // A deleted record's value is neither marked, reported nor counted.
  if ((record[0] & kRecordDeleted) != 0) return true;

  const MemoPointer pointer = ReadMemoPointer(at);
  const uint32_t first = pointer.first_block;
  const uint32_t blocks = MemoBlockCount(pointer.length, block_size_);
  live_blocks_ += blocks;
  // The common case, a value on blocks of its own: marked at once.
  if (first >= header_blocks_ && uint64_t{first} + blocks <= uint64_t{next_block_} &&
      map_.TestAndSetRun(first, blocks)) {
    return true;
  }
  bool shared = false;
  for (uint32_t i = 0; i < blocks; ++i) {
    // Cannot wrap: block 0xFFFFFFFF is never below N and ends the walk.
    const uint32_t b = first + i;
    if (b >= next_block_ || first < header_blocks_)
      return ResetBadPointer(n, static_cast<size_t>(at - record), b);
    if (!map_.IsSet(b)) {
      map_.Set(b);
      continue;
    }
    problem_ = true;
    if (!shared) ++findings_.shared_values;
    shared = true;
    overlaps_.Add(log_, b);
    if (overlaps_.empty()) {
      ReportF(log_, Problem::kMemoOverlap, Where{n, "", b},
              "    OVERLAP ERROR: Record %u points to overlapped block %u\r\n", n, b);
    }
    if (fix_) return CopyShared(n, k, first, blocks);
  }
  return true;
}

bool MemoChecker::ResetBadPointer(uint32_t n, size_t at, uint32_t b) {
  ++(b >= next_block_ ? findings_.past_end : findings_.in_header);
  if (b >= next_block_) {
    ReportF(log_, Problem::kMemoPastEnd, Where{n, "", b},
            "    ERROR:  Record %u points to block %u which is past the end of the file.\r\n", n,
            b);
  } else {
    ReportF(log_, Problem::kMemoInHeader, Where{n, "", b},
            "    ERROR:  Record %u points to block %u which is negative or in the KVB "
            "header.\r\n",
            n, b);
  }
  problem_ = true;
  if (!fix_) return true;
  // Fix mode: the record is the one read into record_.
  WriteMemoPointer(record_.data() + at, MemoPointer{});
  status_ = StoreAfterCopies(n, record_.data());
  if (status_ != StepOutcome::kOk) return false;
  ReportF(log_, Problem::kMemoPointerReset, Where{n},
          "    Reset record %u's memo pointer to 0 (NULL).\r\n", n);
  return true;
}

bool MemoChecker::CopyShared(uint32_t n, uint32_t k, uint32_t first, uint32_t blocks) {
  status_ = CopyMemoValue(table_, {*memo_, log_, block_size_},
                          {n, k, record_.data(), first, blocks}, append_);
  if (status_ == StepOutcome::kPointerReset) {
    ReportF(log_, Problem::kMemoPointerReset, Where{n},
            "    Reset record %u's memo pointer to 0 (NULL).\r\n", n);
    status_ = StepOutcome::kOk;
    return true;
  }
  if (status_ != StepOutcome::kOk) return false;
  ReportF(log_, Problem::kMemoValueCopied, Where{n, "", first},
          "    Copied record %u's memo to avoid overlap.\r\n", n);
  root_dirty_ = true;
  root_.SetNextBlock(append_.next_block);
  return true;
}

bool MemoChecker::CoverCopies(uint32_t end) {
  if (end <= root_next_on_disk_) return true;
  // The root claims twice the blocks copied so far, so that a run of copies
  // costs a few root writes and syncs rather than one each. Blocks claimed
  // past the end of the file read as past the end and are never used; the
  // last root write gives the true next block.
  const uint64_t ahead = std::max<uint64_t>(end - next_block_, kCopyBlocksAhead);
  MemoRoot claim = root_;
  claim.SetNextBlock(static_cast<uint32_t>(std::min<uint64_t>(end + ahead, UINT32_MAX)));
  if (!WriteRoot(claim)) return false;
  if (!memo_->Sync()) {
    Report(log_, LogText::kWriteFailed, {MemoFileName()});
    return false;
  }
  copies_unsynced_ = false;
  root_next_on_disk_ = claim.NextBlock();
  return true;
}

StepOutcome MemoChecker::StoreAfterCopies(uint32_t n, uint8_t* record) {
  if (!copies_unsynced_ && held_records_.empty()) return StoreRecord(table_, n, record);
  const uint32_t length = header_.RecordLength();
  if (held_records_.empty() || held_records_.back().n != n) {
    held_records_.push_back({n, {}});
    held_record_bytes_ += length;
  }
  held_records_.back().bytes.assign(record, record + length);
  if ((held_records_.size() >= kHeldRecords || held_record_bytes_ >= kHeldRecordBytes) &&
      !WriteHeldRecords()) {
    return status_ != StepOutcome::kOk ? status_ : StepOutcome::kIoFailed;
  }
  return StepOutcome::kOk;
}

bool MemoChecker::WriteHeldRecords() {
  if (held_records_.empty()) return true;
  std::vector<HeldRecord> held = std::move(held_records_);
  held_records_.clear();
  held_record_bytes_ = 0;
  if (copies_unsynced_ && !memo_->Sync()) {
    // The records keep pointing at the values they share: nothing is lost.
    Report(log_, LogText::kWriteFailed, {MemoFileName()});
    return false;
  }
  copies_unsynced_ = false;
  for (HeldRecord& h : held) {
    const StepOutcome status = StoreRecord(table_, h.n, h.bytes.data());
    if (status != StepOutcome::kOk) {
      status_ = status;
      return false;
    }
  }
  return true;
}

void MemoChecker::CheckRootFreeList() {
  uint32_t k = 0;
  while (k < root_.FreeCount()) {
    const uint32_t count = root_.FreeRunCount(k);
    free_blocks_ += count;
    status_ = CheckFreeRun(mode_, log_, next_block_, {root_.FreeRunFirst(k), count}, map_);
    if (status_ == StepOutcome::kOk) {
      ++k;
      continue;
    }
    problem_ = true;
    ++findings_.bad_free_entries;
    status_ = StepOutcome::kOk;
    if (!fix_) {
      ++k;
      continue;
    }
    // The entry that moves into slot k is examined next.
    root_.DropFreeEntry(k);
    root_dirty_ = true;
    Report(log_, Problem::kMemoFreeEntryCleared, "    Cleared free list entry.\r\n");
  }
}

void MemoChecker::CheckExtendedChain(uint32_t slot) {
  const uint32_t head = root_.ChainHead(slot);
  if (head == 0) return;
  const ChainExtent extent = MeasureChain(*memo_, block_size_, head);
  uint32_t block = head;
  for (uint64_t step = 0; block != 0; ++step) {
    if (step == extent.steps && extent.loops) {
      Report(log_, Problem::kMemoChainLoop,
             "    ERROR:  Extended free list chain loops back on itself.\r\n", Where{-1, "", head});
      problem_ = true;
      ++findings_.broken_chains;
      DropChain(slot, Problem::kMemoChainCleared, "    Cleared extended list entry.\r\n");
      return;
    }
    uint32_t count = 0;
    uint32_t next = 0;
    // Past the measured extent the chain reads differently than it did a
    // moment ago; it is taken as unreadable so that the walk stays bounded.
    if (step == extent.steps ||
        ReadFreeBlockHead(*memo_, block_size_, block, &count, &next) != StepOutcome::kOk) {
      ReportF(log_, Problem::kMemoChainUnreadable, Where{-1, "", block},
              "    Error reading extended free block %lu.\r\n", static_cast<unsigned long>(block));
      problem_ = true;
      ++findings_.broken_chains;
      DropChain(slot, Problem::kMemoChainCleared, "    Cleared extended list entry.\r\n");
      return;
    }
    free_blocks_ += count;
    status_ = CheckFreeRun(mode_, log_, next_block_, {block, count}, map_);
    if (status_ != StepOutcome::kOk) {
      problem_ = true;
      ++findings_.bad_free_entries;
      status_ = StepOutcome::kOk;
      DropChain(slot, Problem::kMemoFreeEntryCleared, "    Cleared free list entry.\r\n");
      return;
    }
    block = next;
  }
}

void MemoChecker::DropChain(uint32_t slot, Problem action, const char* line) {
  if (!fix_) return;
  root_.ClearChain(slot);
  root_dirty_ = true;
  Report(log_, action, line);
}

void MemoChecker::OrphanNote() {
  const uint64_t accounted_blocks = uint64_t{header_blocks_} + live_blocks_ + free_blocks_;
  const uint64_t accounted =
      accounted_blocks > UINT64_MAX / block_size_ ? UINT64_MAX : accounted_blocks * block_size_;
  if (accounted >= file_size_) return;
  // Single precision, as the percentage has always been computed.
  const float accounted_f = static_cast<float>(accounted);
  const float size_f = static_cast<float>(file_size_);
  const float percent = (1.0f - accounted_f / size_f) * 100.0f;
  ReportF(log_, Problem::kMemoOrphanBlocks, Where{},
          "\r\n    Memo blocks exist without a corresponding record.\r\n    This is not "
          "corruption, i.e. not an error. You can use Ovindrale Workbench\r\n    or "
          "OviPackTable to pack the table and release these blocks.\r\n    These blocks account "
          "for %2.2f%% of the total file size.\r\n\r\n",
          static_cast<double>(percent));
}

bool MemoChecker::WriteRootBack() {
  // The root holds 126 slots; a larger stored count was read as 126 and is
  // written back as what it now stands for.
  if (root_.StoredFreeCount() > kFreeListSlots) root_.SetStoredFreeCount(root_.FreeCount());
  return WriteRoot(root_);
}

bool MemoChecker::WriteRoot(const MemoRoot& root) {
  switch (WriteMemoRoot(*memo_, root)) {
    case RootWrite::kOk:
      return true;
    case RootWrite::kSeekFailed:
      Report(log_, LogText::kMemoStartUnreachable, {memo_path_});
      return false;
    case RootWrite::kWriteFailed:
      Report(log_, LogText::kMemoRootNotWritten, {memo_path_});
      return false;
  }
  return false;
}

std::string MemoChecker::MemoFileName() const { return FileNameOf(memo_path_); }

}  // namespace

MemoRide::MemoRide(OpenTable& table, FileSystem& fs, uint64_t byte_limit)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.read = ReadRoot(fs, MemoPathFor(table.path), false);
  if (s.read.step != RootStep::kRead) return;
  s.geometry = GeometryOf(s.read);
  s.record_length = table.header.RecordLength();
  for (const uint32_t k :
       MemoFieldNumbers(table.field_headers.data(), table.header.FieldCount(), s.record_length)) {
    s.pointers.push_back(FieldOffset(table.field_headers.data() + size_t{k} * kFieldHeaderSize));
  }
  s.mapped = s.map.Allocate(s.geometry.next_block, byte_limit);
  s.riding = s.mapped && s.record_length != 0 &&
             AllocateWithin(s.lone_record, s.record_length, byte_limit);
}

MemoRide::MemoRide() : state_(std::make_unique<State>()) {}

MemoRide::~MemoRide() = default;

void MemoRide::Take(const uint8_t* records, uint64_t count, uint32_t first) {
  State& s = *state_;
  if (!s.riding) return;
  if (first != uint64_t{s.taken} + 1) {
    s.riding = false;
    return;
  }
  const uint64_t taken = s.TakeRecords(records, count);
  s.taken += static_cast<uint32_t>(taken);
  if (taken != count) s.riding = false;
}

bool MemoRide::TakeFrom(File& table, uint32_t n, uint64_t position) {
  State& s = *state_;
  // A ride starts with records in memory; a record read on its own is one
  // the buffer could not hold whole.
  if (!s.riding || s.taken == 0 || n != uint64_t{s.taken} + 1) {
    s.riding = false;
    return true;
  }
  if (!ReadFullyAt(table, position, s.lone_record.data(), s.record_length)) s.riding = false;
  Take(s.lone_record.data(), 1, n);
  return SeekTo(table, position + s.record_length).ok();
}

void MemoRide::Stop() { state_->riding = false; }

std::unique_ptr<MemoRide> MemoRide::Fork(uint32_t first) const {
  const State& s = *state_;
  if (!s.riding || first == 0) return nullptr;
  std::unique_ptr<MemoRide> fork(new MemoRide());
  State& f = *fork->state_;
  f.geometry = s.geometry;
  f.record_length = s.record_length;
  f.pointers = s.pointers;
  f.mapped = f.map.Allocate(s.geometry.next_block, std::numeric_limits<uint64_t>::max());
  f.riding = f.mapped;
  f.taken = first - 1;
  f.forked_at = first - 1;
  return f.riding ? std::move(fork) : nullptr;
}

void MemoRide::Join(const MemoRide& later) {
  State& s = *state_;
  const State& l = *later.state_;
  if (!s.riding || s.taken != l.forked_at || s.map.SharesBlockWith(l.map)) {
    s.riding = false;
    return;
  }
  s.map.Add(l.map);
  s.live_blocks += l.live_blocks;
  s.taken = l.taken;
  s.riding = l.riding;
}

StepOutcome MemoCheck(OpenTable& table, FileSystem& fs, FrontEnd& front_end, MemoMode mode,
                      const MemoCheckOptions& options) {
  MemoChecker checker(table, fs, front_end, mode, options);
  const StepOutcome status = checker.Run();
  if (options.findings != nullptr) *options.findings = checker.findings();
  return status;
}

}  // namespace corvex
