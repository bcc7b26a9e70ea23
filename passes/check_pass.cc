// The check pass: judges every table of the chosen directory, one at a
// time, and writes no table or memo file (the log is the one file it
// writes).
//
// For each table, in this order: the file opens and its header reads; the
// signature (without it the verdict is "not a table"); for an encrypted
// table, the password, asked of the front end; the header's size rule
// against the file's size; the field headers; a scan of every record's flag
// byte (stale transaction bits, and archive bits when asked) and of its
// autoincrement and rowversion values; the memo check; the header's
// counters against the largest values found. The first fault a fix can mend
// selects the table; a failure to read it leaves the entry bare and
// unselected. Either way the pass goes on with the next table.
//
// Relies on: the directory and its table files as listed (FileList), the
// log settings and the archive-bit option; nothing of an earlier pass.
//
// Leaves behind: one list entry per file with its verdict, selection,
// reasons and findings; TableCryptList with each encrypted table's password
// as accepted, which the fix pass uses without asking again; the log; the
// record and field header buffers released.

#include "passes/check_pass.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "crypt/decipher_pool.h"
#include "memo/memo_format.h"
#include "passes/memo_check.h"
#include "passes/pass_context.h"
#include "passes/password_steps.h"
#include "passes/record_walk.h"
#include "passes/split_scan.h"
#include "platform/environment.h"
#include "table/record_io.h"
#include "table/table_files.h"

namespace corvex {
namespace {

// A batch's records at most, by their bytes: the enciphered ones are
// deciphered into a buffer of this size.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

// State of one table's check.
struct TableCheck {
  TableCheck(PassContext& context, size_t i, const ScanTuning& t, DecipherPool& dp)
      : pass(context),
        index(i),
        name(context.state.FixFiles[i].name),
        path(context.state.SelectDir + PathSeparatorFor(context.state.SelectDir) + name),
        table(name, path,
              {context.state.TableCryptList[i], context.cipher, context.log,
               context.state.RecordBuffer, context.state.FieldHeaderBuffer}),
        tuning(t),
        pool(dp) {}

  PassContext& pass;
  size_t index;
  const std::string name;
  const std::string path;
  OpenTable table;

  uint64_t actual_size = 0;
  bool scan_failed = false;
  bool needs_fix = false;
  bool interrupted = false;

  const ScanTuning& tuning;
  DecipherPool& pool;
  uint64_t batch_records = 0;  // 0: every record read singly
  BatchScan scan;
  // The memo check's first steps, taken during the scan (a clear table
  // with a memo file).
  std::unique_ptr<MemoRide> ride;

  ListEntry& entry() { return pass.state.FixFiles[index]; }
  TableCryptInfo& crypt() { return pass.state.TableCryptList[index]; }

  void Say(ReasonCode code, uint64_t number = 0, uint64_t other = 0) {
    entry().reasons.push_back(MakeReason(code, number, other));
  }
  void SetVerdict(Verdict verdict) {
    entry().verdict = verdict;
    pass.front_end.EntryChanged(index);
  }
  void Select() {
    entry().selected = true;
    pass.state.FixFilesEnabled = true;
    pass.front_end.EntryChanged(index);
    pass.front_end.WindowStateChanged();
  }

  bool whole_records() const { return table.autoinc_offset != 0 || table.rowversion_offset != 0; }

  void Run();
  // Returns false when the table's check ends before the record scan.
  bool Prepare();
  void ScanRecords();
  // Logs and marks the table when a record's flag byte ends the scan.
  bool StopsAt(uint8_t flags, uint32_t n);
  bool PrepareBatch();

  // The record walk's steps (record_walk.h).
  uint64_t BatchLimit() const { return batch_records; }
  // Scans `count` records lying in memory from record `first` on; stops
  // before the first that ends the scan.
  BatchDone Batch(const uint8_t* records, uint64_t count, uint64_t position, uint32_t first);
  RecordStep Single(uint32_t n, uint64_t& position);
  // Hands record n, read on its own from `start`, to the memo ride.
  RecordStep RideAlong(uint32_t n, uint64_t start);
  void SeekFailed(uint32_t n);
  void MemoStep();
};

Reason MemoReason(const MemoFindings& found) {
  MemoDamageCounts counts;
  // The records the log names; where it could name only the later owner of
  // each block, those.
  counts.sharing = found.sharing_records != 0 ? found.sharing_records : found.shared_values;
  counts.past_end = found.past_end;
  counts.in_header = found.in_header;
  counts.bad_free_entries = found.bad_free_entries;
  counts.broken_chains = found.broken_chains;
  return MemoDamageReason(counts);
}

bool TableCheck::Prepare() {
  const TableHeader& header = table.header;
  if (const Status opened = table.Open(pass.fs, OpenMode::kRead); !opened.ok()) {
    Say(ReasonCode::kOpenFailed, static_cast<uint64_t>(opened.os_error()));
    Report(pass.log, LogText::kCheckNotOpened, {name});
    return false;
  }
  if (!table.ReadHeader()) {
    Say(ReasonCode::kHeaderUnreadable);
    Report(pass.log, LogText::kReadFailed, {name});
    return false;
  }
  if (!header.HasSignature()) {
    // One report of both lines, so that the finding carries the whole text.
    Report(pass.log, LogText::kNotATable, {name});
    Say(ReasonCode::kNotATable);
    SetVerdict(Verdict::kNotATable);
    return false;
  }
  if (header.IsEncrypted()) {
    crypt().Encrypted = 1;
    crypt().FieldHeadersEncrypted = header.FieldHeadersEncrypted() ? 1 : 0;
    const PasswordOutcome outcome = VerifyPasswordWithPrompt(pass, name, header, crypt());
    if (outcome != PasswordOutcome::kAccepted) {
      Say(outcome == PasswordOutcome::kRejected ? ReasonCode::kWrongPassword
                                                : ReasonCode::kNoPassword);
      SetVerdict(Verdict::kEncrypted);
      return false;
    }
  }
  const Result<uint64_t> end = table.file->Seek(0, SeekFrom::kEnd);
  if (!end.ok()) {
    Say(ReasonCode::kSizeUnknown);
    Report(pass.log, LogText::kSizeUnknown, {name});
    return false;
  }
  actual_size = *end;
  if (header.ExpectedFileSize() != actual_size) {
    Say(ReasonCode::kSizeMismatch, actual_size, header.ExpectedFileSize());
    Select();
    table.Close();
    ReportF(pass.log, Problem::kSizeMismatch, Where{},
            "    Filesize in header does not match actual file size.\r\n"
            "    Header.filesize: %" PRIu64 " Actual filesize: %" PRIu64 ".\r\n",
            header.ExpectedFileSize(), actual_size);
    return false;
  }
  if (!table.AllocateBuffers()) {
    Say(ReasonCode::kOutOfMemory);
    Report(pass.log, Problem::kOutOfMemory, "    Unable to allocate memory.\r\n");
    return false;
  }
  if (LoadFieldHeaders(table) != StepOutcome::kOk) {
    Say(ReasonCode::kFieldHeadersUnreadable);
    Report(pass.log, Problem::kFieldHeadersUnreadable, "    Error reading field headers.\r\n");
    return false;
  }
  if (!SeekTo(*table.file, header.FirstRecordOffset())) {
    Say(ReasonCode::kFirstRecordUnreachable);
    Report(pass.log, LogText::kFirstRecordUnreachable, {name}, Where{1});
    return false;
  }
  return true;
}

void TableCheck::ScanRecords() {
  const TableHeader& header = table.header;
  const uint32_t record_length = header.RecordLength();
  pass.progress_max = uint64_t{header.RecordCount()} * 2;
  pass.front_end.SetProgressMax(pass.progress_max);
  const bool memo_step =
      !MemoFieldNumbers(table.field_headers.data(), header.FieldCount(), record_length).empty() &&
      pass.fs.Exists(MemoPathFor(table.path));
  if (!memo_step) pass.front_end.SetProgressWorkEnd(pass.progress_max / 2);
  // The memo check takes its records as the scan hands them over, so that
  // the table is read once; an enciphered table's records are deciphered
  // only where the counters are read, and its memo check reads them again.
  if (memo_step && crypt().Encrypted == 0) {
    ride = std::make_unique<MemoRide>(table, pass.fs, std::numeric_limits<uint64_t>::max());
  }
  scan.length = record_length;
  scan.autoinc_offset = table.autoinc_offset;
  scan.rowversion_offset = table.rowversion_offset;
  scan.whole = whole_records();
  scan.enciphers = crypt().Encrypted != 0;
  scan.clear_option_bits = pass.state.ClearOptionBits;
  scan.enciphered = EncipheredRecordBytes(header);
  scan.body = 1 + size_t{header.ClearPrefixLength()};
  scan.cipher = &pass.cipher;
  scan.pool = &pool;
  // Without room for a batch every record is read singly.
  if (record_length < kRecordPrefixSize || !PrepareBatch()) batch_records = 0;
  const RecordSpan span{header.FirstRecordOffset(), actual_size, record_length};
  // The walk of this thread, the one that logs, over each span the split
  // scan hands it.
  struct CheckWalk final : SpanWalk {
    explicit CheckWalk(TableCheck& c) : check(c) {}
    WalkEnd Walk(FrontEnd& shown, const RecordSpan& part) override {
      return WalkRecords(*check.table.file, shown, part, check);
    }
    void SeekFailed(uint32_t n) override { check.SeekFailed(n); }
    TableCheck& check;
  } walk(*this);
  const SplitScan split{*table.file, pass.front_end, scan, pool, ride.get(), batch_records, tuning};
  std::optional<WalkEnd> end = ScanInHalves(split, span, walk);
  if (!end) end = walk.Walk(pass.front_end, span);
  interrupted = *end == WalkEnd::kInterrupted;
}

RecordStep TableCheck::Single(uint32_t n, uint64_t& position) {
  File* file = table.file.get();
  uint8_t prefix[kRecordPrefixSize];
  if (file->Read(prefix, kRecordPrefixSize) != kRecordPrefixSize) {
    Say(ReasonCode::kRecordUnreadable, n);
    Report(pass.log, LogText::kRecordPrefixUnreadable, {name}, Where{n});
    scan_failed = true;
    return RecordStep::kFail;
  }
  if (StopsAt(prefix[0], n)) return RecordStep::kStop;
  const uint32_t record_length = table.header.RecordLength();
  const uint64_t start = position;
  if (!whole_records()) {
    const Result<uint64_t> next =
        file->Seek(int64_t{record_length} - kRecordPrefixSize, SeekFrom::kCurrent);
    if (!next.ok()) {
      SeekFailed(n);
      return RecordStep::kFail;
    }
    position = *next;
    return RideAlong(n, start);
  }
  if (FetchRecord(table, n, pass.state.RecordBuffer.data()) != StepOutcome::kOk) {
    // A table whose records could not all be read must never pass.
    Say(ReasonCode::kRecordUnreadable, n);
    scan_failed = true;
    return RecordStep::kFail;
  }
  scan.TakeCounters(pass.state.RecordBuffer.data());
  position += record_length;
  return RideAlong(n, start);
}

RecordStep TableCheck::RideAlong(uint32_t n, uint64_t start) {
  if (ride == nullptr || ride->TakeFrom(*table.file, n, start)) return RecordStep::kNext;
  SeekFailed(n + 1);
  return RecordStep::kFail;
}

void TableCheck::SeekFailed(uint32_t n) {
  Say(ReasonCode::kRecordUnreachable, n);
  Report(pass.log, LogText::kSeekFailed, {name}, Where{n});
  scan_failed = true;
}

bool TableCheck::StopsAt(uint8_t flags, uint32_t n) {
  if ((flags & kRecordTransaction) != 0) {
    Report(pass.log, Problem::kTransactionBits,
           "    Detected transaction bits in records that can be cleared.\r\n", Where{n});
    Say(ReasonCode::kTransactionBits);
    Select();
    return true;
  }
  if (pass.state.ClearOptionBits && (flags & kRecordArchive) != 0) {
    Report(pass.log, Problem::kArchiveBit,
           "    Detected archive bits in records that could be cleared.\r\n"
           "    This is not corruption, but they can be cleared to avoid\r\n"
           "    errors if the table is opened by an older server.\r\n",
           Where{n});
    Say(ReasonCode::kArchiveBits);
    Select();
    return true;
  }
  return false;
}

bool TableCheck::PrepareBatch() {
  batch_records = tuning.batch_records != 0
                      ? tuning.batch_records
                      : std::max<uint64_t>(1, kBatchBytes / table.header.RecordLength());
  // Without room for the deciphered batch every record is read singly.
  return scan.Allocate(batch_records);
}

BatchDone TableCheck::Batch(const uint8_t* records, uint64_t batch, uint64_t /*position*/,
                            uint32_t first) {
  const auto count = static_cast<uint32_t>(batch);
  ScanStop why = ScanStop::kNone;
  const uint32_t end = scan.ScanAndRide(ride.get(), records, count, first, &why);
  if (end == count) return BatchDone{count};
  // The record that ends the scan is stepped over and judged as a single
  // read would judge it.
  const uint8_t flags = records[size_t{end} * scan.length];
  if (why == ScanStop::kFlagBits) {
    StopsAt(flags, first + end);
  } else {
    ReportF(pass.log, Problem::kRecordEncrypted, Where{first + end},
            "    Record %u is encrypted, but the table is not encrypted. Skipping record.\r\n",
            first + end);
    Say(ReasonCode::kRecordUnreadable, first + end);
    scan_failed = true;
  }
  return BatchDone{end, true};
}

void TableCheck::Run() {
  pass.front_end.SetProgress(0);
  WriteLog(pass.log, "\r\n*** Begin KVF Check on: " + path + " ***\r\n");
  if (!Prepare()) return;
  ScanRecords();
  if (interrupted) {
    table.Close();
    entry().interrupted = true;
    Say(ReasonCode::kScanInterrupted);
    return;
  }
  pass.front_end.SetProgress(pass.progress_max / 2);

  MemoStep();
  const TableHeader& header = table.header;
  const bool autoinc_low = header.NextAutoinc() < scan.largest.autoinc;
  const bool rowversion_low = header.RowVersion() < scan.largest.rowversion;
  if (autoinc_low) {
    Report(pass.log, Problem::kAutoincLow,
           "    Autoincrement value in header is less than the largest autoincrement\r\n"
           "    value found in the table.\r\n",
           Where{-1, "NextAutoinc"});
    needs_fix = true;
  }
  if (rowversion_low) {
    Report(pass.log, Problem::kRowversionLow,
           "    Rowversion value in header is less than the largest rowversion\r\n"
           "    value found in the table.\r\n",
           Where{-1, "RowVersion"});
    needs_fix = true;
  }
  if (autoinc_low && rowversion_low) {
    Say(ReasonCode::kAutoincAndRowversionLow);
  } else if (autoinc_low) {
    Say(ReasonCode::kAutoincLow);
  } else if (rowversion_low) {
    Say(ReasonCode::kRowversionLow);
  }

  if (needs_fix) {
    table.Close();
    Select();
  } else if (entry().selected) {
    table.Close();
    pass.state.FixFilesEnabled = true;
    pass.front_end.WindowStateChanged();
  } else if (scan_failed) {
    table.Close();
  } else {
    WriteLog(pass.log, "    " + name + " passed KVF check.\r\n");
    SetVerdict(Verdict::kValid);
    table.Close();
    pass.front_end.SetProgress(pass.progress_max);
    pass.front_end.ProcessMessages();
  }
}

void TableCheck::MemoStep() {
  MemoFindings found;
  const StepOutcome memo = MemoCheck(table, pass.fs, pass.front_end, MemoMode::kCheck,
                                     {.findings = &found, .ride = ride.get()});
  ride.reset();
  // Taken as no memo file, which would leave the memo pointers unchecked
  // without a word.
  if (memo == StepOutcome::kOk && pass.fs.NotRegular(MemoPathFor(table.path)))
    Say(ReasonCode::kMemoNotRegular);
  if (memo == StepOutcome::kOk) return;
  needs_fix = true;
  entry().reasons.push_back(memo == StepOutcome::kFailed ? MakeReason(ReasonCode::kMemoUncheckable)
                                                         : MemoReason(found));
}

}  // namespace

void RunCheckPass(RunState& state, FileSystem& fs, FrontEnd& front_end, const ScanTuning& tuning) {
  const std::string& dir = state.SelectDir;
  const ListingHold listing(fs, dir);
  Log log = CreateLog(state.LogInfo, state.LogLimit, fs, front_end);

  state.FixFiles.clear();
  state.Interrupted = false;
  // Grown by doubling, a list of many tables would hold up to three times
  // its entries at the moment of a move.
  state.FixFiles.reserve(state.FileList.size());
  for (std::string& entry_name : EntryNames(state.FileList)) {
    ListEntry entry;
    entry.name = std::move(entry_name);
    state.FixFiles.push_back(std::move(entry));
  }
  front_end.EntryChanged(SIZE_MAX);
  WriteLogHeader(log);

  try {
    state.TableCryptList.assign(state.FixFiles.size(), TableCryptInfo{});
  } catch (const std::bad_alloc&) {
    Report(log, Problem::kOutOfMemory, "Memory allocation failed.\r\n");
    log.handle.reset();
    state.ViewLogfileVisible = true;
    front_end.WindowStateChanged();
    return;
  }

  TableCipher cipher{};
  PassContext pass{state, fs, front_end, log, cipher};
  DecipherPool pool(tuning.threads);
  bool interrupted = false;
  for (size_t i = 0; i < state.FixFiles.size(); ++i) {
    ListEntry& entry = state.FixFiles[i];
    if (interrupted || front_end.Interrupted()) {
      interrupted = true;
      entry.interrupted = true;
      entry.reasons.push_back(MakeReason(ReasonCode::kNotChecked));
      continue;
    }
    front_end.TableStarted(entry.name, i + 1, state.FixFiles.size());
    log.reports = &entry.findings;
    TableCheck check{pass, i, tuning, pool};
    check.Run();
    interrupted = check.interrupted;
    // Whichever step ended the table's check, its buffers go with it.
    state.RecordBuffer.Release();
    state.FieldHeaderBuffer.Release();
    log.reports = nullptr;
  }
  state.Interrupted = interrupted;
  if (interrupted) WriteLog(log, kInterruptedLine);

  log.handle.reset();
  state.ViewLogfileVisible = true;
  front_end.WindowStateChanged();
  front_end.SetProgress(pass.progress_max);
}

}  // namespace corvex
