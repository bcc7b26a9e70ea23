// The record repair of the fix pass: one walk over the records that clears
// stale transaction bits (and archive bits when asked) in each record's flag
// bytes, then raises the header's autoincrement and rowversion counters to
// the largest values found in the records.
//
// Relies on: the fix pass having made the header's record count fit the
// file's size (a header whose records would not fit is refused, never
// written), and on the table's kept password to decipher the counters of
// enciphered records.
//
// Leaves behind: the table open, its header copy equal to the header on
// disk and its buffers holding the field headers, for the memo repair; or,
// when it gave up, the table closed and its buffers released.

#include "passes/record_repair.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "memo/memo_format.h"
#include "passes/record_walk.h"
#include "table/record_io.h"
#include "table/table_files.h"

namespace corvex {
namespace {

// Below the 5-byte prefix a record cannot be repaired: the prefix would
// reach into the next record, and the step to it would go backwards.
constexpr uint32_t kShortestRepairableRecord = kRecordPrefixSize;

// A batch of records repaired in place at most, by their bytes.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

class RecordRepair {
 public:
  RecordRepair(OpenTable& table, FileSystem& fs, FrontEnd& front_end, bool clear_archive_bits)
      : t_(table), fs_(fs), front_end_(front_end), clear_archive_bits_(clear_archive_bits) {}

  RepairOutcome Run(bool* record_error);
  bool autoinc_at_limit() const { return autoinc_at_limit_; }

 private:
  // False when the loop had to stop on a failure.
  bool RecordLoop();
  bool NeedsRepair(uint8_t flags) const {
    return (flags & kRecordTransaction) != 0 ||
           (clear_archive_bits_ && (flags & kRecordArchive) != 0);
  }

  // The record walk's steps (record_walk.h). A batch repairs and counts the
  // records up to the first marked enciphered (left to FetchRecord). The
  // records from the first repaired one on are left to the single-record
  // steps when their write fails. The file's position is left anywhere.
  friend WalkEnd WalkRecords<RecordRepair>(File&, FrontEnd&, const RecordSpan&, RecordRepair&);
  uint64_t BatchLimit();
  BatchDone Batch(const uint8_t* records, uint64_t count, uint64_t position, uint32_t first);
  RecordStep Single(uint32_t n, uint64_t& position);
  void SeekFailed(uint32_t) { LogNamed(LogText::kSeekFailed); }
  void TakeCounters(const uint8_t* record);
  static void ClearBits(uint8_t* prefix) {
    prefix[0] &= kRecordKeptOnFix;
    if ((prefix[0] & kRecordDeleted) == 0) prefix[1] = 0;
  }
  // A repaired record's line up to its number, which "\r\n" follows.
  std::string RepairedLineStart() const {
    return "    Successfully reset transaction bits in " + t_.name + ", record: ";
  }
  void LogRepaired(uint64_t number) {
    Report(t_.log, Problem::kRecordReset, RepairedLineStart() + std::to_string(number) + "\r\n",
           Where{static_cast<int64_t>(number)});
  }
  bool RaiseCounters();
  RepairOutcome Abandon() {
    t_.Close();
    t_.ReleaseBuffers();
    return RepairOutcome::kAbandoned;
  }
  void Log(Problem problem, const std::string& text) { Report(t_.log, problem, text); }
  void LogNamed(LogText text) { Report(t_.log, text, {t_.name}); }

  OpenTable& t_;
  FileSystem& fs_;
  FrontEnd& front_end_;
  const bool clear_archive_bits_;
  bool interrupted_ = false;
  bool counters_ = false;  // the records hold an autoincrement or rowversion field
  bool autoinc_at_limit_ = false;
  LargestCounters largest_;
  std::unique_ptr<uint8_t[]> write_buffer_;  // a batch's records as repaired, where no
                                             // buffer is lent
  std::vector<uint64_t> repaired_;           // their indices in the batch
  bool single_next_ = false;                 // a batch's write failed: its first repair goes alone
};

RepairOutcome RecordRepair::Run(bool* record_error) {
  *record_error = false;
  if (const Status opened = t_.Open(fs_, OpenMode::kReadWrite); !opened.ok()) {
    Report(t_.log, LogText::kRepairNotOpened, {t_.name, RefusalLine(opened)});
    return RepairOutcome::kAbandoned;
  }
  if (!t_.ReadHeader()) {
    LogNamed(LogText::kReadFailed);
    return Abandon();
  }
  if (t_.header.RecordLength() < kShortestRepairableRecord) {
    LogUnfitHeader(t_);
    return Abandon();
  }
  if (!t_.AllocateBuffers()) {
    Log(Problem::kOutOfMemory, "    Unable to allocate memory.\r\n");
    return Abandon();
  }
  if (LoadFieldHeaders(t_) != StepOutcome::kOk) {
    Log(Problem::kFieldHeadersUnreadable, "    ERROR: Could not read KVF field header.\r\n");
    return Abandon();
  }
  if (!SeekTo(*t_.file, t_.header.FirstRecordOffset())) {
    LogNamed(LogText::kSeekFailed);
    return Abandon();
  }
  const uint64_t progress_max = uint64_t{t_.header.RecordCount()} * 2;
  front_end_.SetProgressMax(progress_max);
  // Without a memo step the records are all the work: a bar drawn from the
  // work rises with them to its end instead of jumping there from half.
  if (MemoFieldNumbers(t_.field_headers.data(), t_.header.FieldCount(), t_.header.RecordLength())
          .empty() ||
      !fs_.Exists(MemoPathFor(t_.path))) {
    front_end_.SetProgressWorkEnd(progress_max / 2);
  }
  *record_error = !RecordLoop();
  // Counters raised from part of the records could still be too low.
  if (interrupted_) return RepairOutcome::kInterrupted;
  return RaiseCounters() ? RepairOutcome::kCompleted : Abandon();
}

bool RecordRepair::RecordLoop() {
  const TableHeader& header = t_.header;
  counters_ = t_.autoinc_offset != 0 || t_.rowversion_offset != 0;
  const RecordSpan span{header.FirstRecordOffset(), header.ExpectedFileSize(),
                        header.RecordLength()};
  const WalkEnd end = WalkRecords(*t_.file, front_end_, span, *this);
  interrupted_ = end == WalkEnd::kInterrupted;
  return end != WalkEnd::kFailed;
}

uint64_t RecordRepair::BatchLimit() {
  if (single_next_) {
    single_next_ = false;
    return 0;
  }
  return kBatchBytes / t_.header.RecordLength();
}

RecordStep RecordRepair::Single(uint32_t n, uint64_t& position) {
  File& file = *t_.file;
  const uint32_t record_length = t_.header.RecordLength();
  uint8_t prefix[kRecordPrefixSize];
  if (file.Read(prefix, kRecordPrefixSize) != kRecordPrefixSize) {
    LogNamed(LogText::kReadFailed);
    return RecordStep::kFail;
  }
  if (NeedsRepair(prefix[0])) {
    ClearBits(prefix);
    const Result<uint64_t> back = file.Seek(-int64_t{kRecordPrefixSize}, SeekFrom::kCurrent);
    if (!back.ok()) {
      SeekFailed(n);
      return RecordStep::kFail;
    }
    position = *back;
    if (file.Write(prefix, kRecordPrefixSize) != kRecordPrefixSize) {
      LogNamed(LogText::kWriteFailed);
      return RecordStep::kFail;
    }
    LogRepaired((position - t_.header.FirstRecordOffset()) / record_length + 1);
  }
  if (!counters_) {
    const Result<uint64_t> next =
        file.Seek(int64_t{record_length} - kRecordPrefixSize, SeekFrom::kCurrent);
    if (!next.ok()) {
      SeekFailed(n);
      return RecordStep::kFail;
    }
    position = *next;
    return RecordStep::kNext;
  }
  uint8_t* record = t_.record_buffer.data();
  const StepOutcome status = FetchRecord(t_, n, record);
  // A record that could not be read leaves the table unrepaired; one marked
  // encrypted in a plain table only ends the walk.
  if (status == StepOutcome::kFailed) return RecordStep::kFail;
  if (status != StepOutcome::kOk) return RecordStep::kStop;
  TakeCounters(record);
  position += record_length;
  return RecordStep::kNext;
}

BatchDone RecordRepair::Batch(const uint8_t* records, uint64_t count, uint64_t position,
                              uint32_t /*first*/) {
  const TableHeader& header = t_.header;
  const uint32_t record_length = header.RecordLength();
  const uint32_t autoinc_offset = counters_ ? t_.autoinc_offset : 0;
  const uint32_t rowversion_offset = counters_ ? t_.rowversion_offset : 0;
  const uint8_t repair_bits =
      kRecordTransaction | (clear_archive_bits_ ? kRecordArchive : uint8_t{0});
  // A record marked enciphered is left to FetchRecord, where counters are read.
  const uint8_t stop_bits = counters_ ? kRecordEncrypted : uint8_t{0};
  LargestCounters largest = largest_;

  // Up to the first record to repair, the records are only read.
  uint64_t first_fix = 0;
  for (; first_fix < count; ++first_fix) {
    const uint8_t* record = records + first_fix * record_length;
    if ((record[0] & (repair_bits | stop_bits)) != 0) break;
    largest.Take(record, autoinc_offset, rowversion_offset);
  }
  largest_ = largest;
  if (first_fix == count || (records[first_fix * record_length] & stop_bits) != 0) {
    return BatchDone{first_fix};
  }

  // From there the records are repaired in the file's buffer, or the copy,
  // it lends, else in a copy of their own, and go out in one write from the
  // first changed prefix to the last; their counters are read as the
  // repair leaves them.
  uint8_t* repaired = t_.file->BufferedForChange();
  if (repaired != nullptr) {
    repaired += first_fix * record_length;
  } else {
    if (!write_buffer_) write_buffer_.reset(new (std::nothrow) uint8_t[kBatchBytes]);
    if (!write_buffer_) return BatchDone{first_fix};
    repaired = write_buffer_.get();
    std::memcpy(repaired, records + first_fix * record_length, (count - first_fix) * record_length);
  }
  repaired_.clear();
  uint64_t k = first_fix;
  for (uint8_t* record = repaired; k < count; ++k, record += record_length) {
    const uint8_t flags = record[0];
    if ((flags & stop_bits) != 0) break;
    if ((flags & repair_bits) != 0) {
      ClearBits(record);
      repaired_.push_back(k);
    }
    largest.Take(record, autoinc_offset, rowversion_offset);
  }
  count = k;
  const uint64_t last_fix = repaired_.back();
  const uint64_t size = (last_fix - first_fix) * record_length + kRecordPrefixSize;
  if (!SeekTo(*t_.file, position + first_fix * record_length) ||
      t_.file->Write(repaired, size) != static_cast<int64_t>(size)) {
    // Every record from the first repaired one is done again on its own,
    // which logs the failure where a single write meets it.
    single_next_ = true;
    return BatchDone{first_fix};
  }
  largest_ = largest;
  // The disk writes this batch while the walk goes on, rather than all of
  // them at the sync.
  t_.file->StartWriteBack();
  const uint64_t first_number = (position - header.FirstRecordOffset()) / record_length + 1;
  BatchedReports lines(t_.log);
  const std::string start = RepairedLineStart();
  for (size_t i = 0; i < repaired_.size(); ++i) {
    // Past the limit and the kept reports, the rest are only counted.
    if (lines.CountOnly(Problem::kRecordReset, repaired_.size() - i)) break;
    const uint64_t number = first_number + repaired_[i];
    lines.AddNumbered(Problem::kRecordReset, Where{static_cast<int64_t>(number)}, start, number,
                      "\r\n");
  }
  return BatchDone{count};
}

void RecordRepair::TakeCounters(const uint8_t* record) {
  largest_.Take(record, t_.autoinc_offset, t_.rowversion_offset);
}

bool RecordRepair::RaiseCounters() {
  TableHeader& header = t_.header;
  const bool autoinc = header.NextAutoinc() < largest_.autoinc;
  const bool rowversion = header.RowVersion() < largest_.rowversion;
  if (!autoinc && !rowversion) return true;
  // 0xFFFFFFFF + 1 wraps to 0, as the counter's 32 bits do.
  if (autoinc) header.SetNextAutoinc(largest_.autoinc + 1);
  autoinc_at_limit_ = autoinc && largest_.autoinc == UINT32_MAX;
  if (rowversion) header.SetRowVersion(largest_.rowversion);
  if (!RewriteHeader(t_)) return false;
  if (autoinc && rowversion) {
    Report(t_.log, Problem::kHeaderRewritten,
           "    Successfully fixed the rowversion and autoinc values in the KVF table header.\r\n",
           Where{-1, "NextAutoinc,RowVersion"});
  } else if (autoinc) {
    Report(t_.log, Problem::kHeaderRewritten,
           "    Successfully fixed the autoinc value in the KVF table header.\r\n",
           Where{-1, "NextAutoinc"});
  } else {
    Report(t_.log, Problem::kHeaderRewritten,
           "    Successfully fixed the rowversion value in the KVF table header.\r\n",
           Where{-1, "RowVersion"});
  }
  return true;
}

}  // namespace

std::string RefusalLine(const Status& opened) {
  return opened.IsRefused() ? "    Cause: " + opened.message() + ".\r\n" : std::string();
}

void LogUnfitHeader(OpenTable& table) {
  Report(table.log, Problem::kHeaderUnfit,
         "    The header of '" + table.name +
             "' does not fit the file size; the table cannot be repaired.\r\n");
}

bool RewriteHeader(OpenTable& table) {
  if (table.file->Seek(0, SeekFrom::kBegin) != 0) {
    Report(table.log, LogText::kStartUnreachable, {table.name});
    return false;
  }
  if (table.file->Write(table.header.data(), kTableHeaderSize) != kTableHeaderSize) {
    Report(table.log, LogText::kWriteFailed, {table.name});
    return false;
  }
  return true;
}

RepairResult RepairRecords(OpenTable& table, FileSystem& fs, FrontEnd& front_end,
                           ArchiveBits archive_bits) {
  RecordRepair repair(table, fs, front_end, archive_bits == ArchiveBits::kClear);
  RepairResult result;
  result.outcome = repair.Run(&result.record_error);
  result.autoinc_at_limit = repair.autoinc_at_limit();
  return result;
}

}  // namespace corvex
