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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "crypt/decipher_pool.h"
#include "memo/memo_format.h"
#include "passes/memo_check.h"
#include "passes/pass_context.h"
#include "passes/password_steps.h"
#include "passes/record_walk.h"
#include "platform/byte_order.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "run/silent_front_end.h"
#include "table/record_io.h"
#include "table/table_files.h"

namespace corvex {
namespace {

// A batch's records at most, by their bytes: the enciphered ones are
// deciphered into a buffer of this size.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

// Records spanning this much are scanned in two halves at once: below it,
// starting a thread costs more than it saves.
constexpr uint64_t kSplitBytes = uint64_t{8} << 20;

// The largest autoincrement and rowversion values of `count` records lying
// in memory, and the OR of their flag bytes, all in registers: no call and
// no branch per record, so that the scan keeps pace with the read. A counter
// the table lacks is not read.
struct RecordsSeen {
  uint8_t flags = 0;
  uint32_t max_autoinc = 0;
  uint64_t max_rowversion = 0;
};

template <bool kAutoinc, bool kRowversion>
RecordsSeen SeeRecords(const uint8_t* records, uint32_t count, uint32_t length,
                       uint32_t autoinc_offset, uint32_t rowversion_offset) {
  uint8_t flags = 0;
  uint32_t autoinc = 0;
  uint64_t rowversion = 0;
  for (const uint8_t* const end = records + size_t{count} * length; records != end;
       records += length) {
    flags |= records[0];
    if constexpr (kAutoinc) autoinc = std::max(autoinc, GetU32LE(records + autoinc_offset));
    if constexpr (kRowversion) {
      rowversion = std::max(rowversion, GetU64LE(records + rowversion_offset));
    }
  }
  return RecordsSeen{flags, autoinc, rowversion};
}

RecordsSeen SeeRecords(const uint8_t* records, uint32_t count, uint32_t length,
                       uint32_t autoinc_offset, uint32_t rowversion_offset) {
  if (autoinc_offset != 0 && rowversion_offset != 0) {
    return SeeRecords<true, true>(records, count, length, autoinc_offset, rowversion_offset);
  }
  if (autoinc_offset != 0) {
    return SeeRecords<true, false>(records, count, length, autoinc_offset, rowversion_offset);
  }
  if (rowversion_offset != 0) {
    return SeeRecords<false, true>(records, count, length, autoinc_offset, rowversion_offset);
  }
  return SeeRecords<false, false>(records, count, length, autoinc_offset, rowversion_offset);
}

// Why a record ends the scan.
enum class Ending { kNone, kFlagBits, kEncipheredInClearTable };

// One thread's way through batches of records in memory: what ends the
// scan, the largest counter values, and the room an enciphered batch is
// deciphered in (each thread of a split scan has its own).
struct BatchScan {
  uint32_t length = 0;
  uint32_t autoinc_offset = 0;
  uint32_t rowversion_offset = 0;
  bool whole = false;      // records read whole: the table has counters
  bool enciphers = false;  // the table is encrypted
  bool clear_option_bits = false;
  uint16_t enciphered = 0;  // bytes of a record's body under the cipher
  size_t body = 0;          // where they begin
  const TableCipher* cipher = nullptr;
  DecipherPool* pool = nullptr;
  ZeroBuffer deciphered;
  std::unique_ptr<CipherUnit[]> units;
  LargestCounters largest;

  // The settings of `other`, without its buffers and counts.
  void TakeSettings(const BatchScan& other) {
    length = other.length;
    autoinc_offset = other.autoinc_offset;
    rowversion_offset = other.rowversion_offset;
    whole = other.whole;
    enciphers = other.enciphers;
    clear_option_bits = other.clear_option_bits;
    enciphered = other.enciphered;
    body = other.body;
    cipher = other.cipher;
  }

  // Only enciphered records need room of their own: the others are read in
  // the file's buffer.
  bool Allocate(uint64_t batch_records) {
    if (!whole || !enciphers) return true;
    if (!deciphered.Allocate(batch_records * length)) return false;
    units.reset(new (std::nothrow) CipherUnit[batch_records]);
    return units != nullptr;
  }

  void TakeCounters(const uint8_t* record) {
    largest.Take(record, autoinc_offset, rowversion_offset);
  }

  // Counts the records of a batch, record `first` first, up to the first
  // that ends the scan; returns how many were counted, and in `why` why the
  // next one ends it.
  uint32_t Scan(const uint8_t* records, uint32_t count, uint32_t first, Ending* why);
  uint32_t ScanAndRide(MemoRide* ride, const uint8_t* records, uint32_t count, uint32_t first,
                       Ending* why);
};

uint32_t BatchScan::Scan(const uint8_t* records, uint32_t count, uint32_t first, Ending* why) {
  *why = Ending::kNone;
  // Flag bits that end the scan: a transaction bit, an archive bit when
  // asked, an enciphered record where every record is read whole from a
  // plain table.
  const uint8_t stops =
      static_cast<uint8_t>(kRecordTransaction | (clear_option_bits ? kRecordArchive : 0) |
                           (whole && !enciphers ? kRecordEncrypted : 0));
  if (!whole || !enciphers) {
    const RecordsSeen seen = SeeRecords(records, count, length, autoinc_offset, rowversion_offset);
    // The common case: no record ends the scan, and all are counted. Else
    // the records are gone through again up to the one that ends it.
    if ((seen.flags & stops) == 0) {
      largest.Take(LargestCounters{seen.max_autoinc, seen.max_rowversion});
      return count;
    }
  }
  uint32_t end = 0;
  for (; end < count; ++end) {
    const uint8_t flags = records[size_t{end} * length];
    if ((flags & kRecordTransaction) != 0 || (clear_option_bits && (flags & kRecordArchive) != 0)) {
      *why = Ending::kFlagBits;
      break;
    }
    if (whole && !enciphers && (flags & kRecordEncrypted) != 0) {
      *why = Ending::kEncipheredInClearTable;
      break;
    }
  }
  if (!whole) return end;
  const bool deciphers = enciphers && enciphered != 0;
  if (deciphers) {
    size_t unit_count = 0;
    for (uint32_t k = 0; k < end; ++k) {
      const uint8_t* record = records + size_t{k} * length;
      if ((record[0] & kRecordEncrypted) == 0) continue;
      uint8_t* out = deciphered.data() + size_t{k} * length;
      std::memcpy(out, record, length);
      units[unit_count++] =
          CipherUnit{first + k, out + body, out + body, static_cast<int32_t>(enciphered)};
    }
    pool->Run(*cipher, units.get(), unit_count);
  }
  for (uint32_t k = 0; k < end; ++k) {
    const size_t at = size_t{k} * length;
    const bool was_enciphered = deciphers && (records[at] & kRecordEncrypted) != 0;
    TakeCounters(was_enciphered ? deciphered.data() + at : records + at);
  }
  return end;
}

// The memo ride takes a batch's records this many bytes at a time, right
// after the scan has been over them, while they are in the nearest cache.
constexpr uint32_t kRideBytes = 16 << 10;

// Scans a batch as BatchScan::Scan does, handing each run of records it
// counted to `ride` (when there is one) as it goes: a ride may take any
// records in order that have nothing to log, so those before the record
// that ends the scan are taken too.
uint32_t BatchScan::ScanAndRide(MemoRide* ride, const uint8_t* records, uint32_t count,
                                uint32_t first, Ending* why) {
  if (ride == nullptr) return Scan(records, count, first, why);
  const uint32_t run = std::max<uint32_t>(1, kRideBytes / length);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = std::min(run, count - done);
    const uint8_t* at = records + size_t{done} * length;
    const uint32_t counted = Scan(at, n, first + done, why);
    ride->Take(at, counted, first + done);
    done += counted;
    if (counted != n) break;
  }
  return done;
}

// The front end of the thread that scans a table's second half: it can only
// be told to stop, and counts its steps for the scan's own thread to show.
class HalfFrontEnd final : public SilentFrontEnd {
 public:
  void StepProgress(uint64_t count) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    steps_ += count;
    changed_.notify_one();
  }
  bool Interrupted() override { return stop.load(std::memory_order_relaxed); }

  uint64_t steps() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  void Finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_one();
  }
  // Waits a little for more steps or the end; returns whether it has ended.
  bool Wait(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20),
                      [&] { return finished_ || steps_ != seen; });
    return finished_;
  }

  std::atomic<bool> stop{false};

 private:
  // Taken once per batch of steps (thousands of records).
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t steps_ = 0;
  bool finished_ = false;
};

// The front end of the first half's walk: it shows the second half's steps
// with its own, so that the bar moves at the pace of both. Should the first
// half end the scan, the steps shown for the second stay: the pass sets the
// bar past the scan anyway.
class FirstHalfFrontEnd final : public SilentFrontEnd {
 public:
  FirstHalfFrontEnd(FrontEnd& shown, HalfFrontEnd& later) : shown_(shown), later_(later) {}

  void StepProgress(uint64_t count) override {
    // The record the second half stops at is stepped again by this thread.
    const uint64_t steps = later_.steps();
    ShowLater(steps > 0 ? steps - 1 : 0, count);
  }
  void ProcessMessages() override { shown_.ProcessMessages(); }
  bool Interrupted() override { return shown_.Interrupted(); }

  // Shows the second half's steps up to `due`, with `own` of this thread's.
  void ShowLater(uint64_t due, uint64_t own = 0) {
    const uint64_t more = due > later_shown_ ? due - later_shown_ : 0;
    later_shown_ += more;
    if (own + more != 0) shown_.StepProgress(own + more);
  }

 private:
  FrontEnd& shown_;
  HalfFrontEnd& later_;
  uint64_t later_shown_ = 0;
};

// The walker of a table's second half, on a thread of its own, through a
// handle of its own. It logs nothing: at the first record that would be
// logged (or could not be read) it stops, and the scan's own thread goes on
// from there once it has done the first half, so the log is written in
// record order and says what a scan on one thread would say.
struct HalfScan {
  File& file;
  const RecordSpan span;
  uint64_t batch_records;
  BatchScan scan;
  MemoRide* ride;
  ZeroBuffer record;  // a record read on its own

  // Where the first half's thread goes on: the record and its offset; 0
  // when the walk reached the end.
  uint32_t resume = 0;
  uint64_t resume_at = 0;
  // The walk stepped the record it stopped at, which the other thread steps.
  bool stepped_resume = false;
  WalkEnd end = WalkEnd::kLastRecord;

  void Resume(uint32_t n, uint64_t at, bool stepped) {
    resume = n;
    resume_at = at;
    stepped_resume = stepped;
  }

  uint64_t BatchLimit() const { return batch_records; }
  BatchDone Batch(const uint8_t* records, uint64_t batch, uint64_t position, uint32_t first) {
    const auto count = static_cast<uint32_t>(batch);
    Ending why = Ending::kNone;
    const uint32_t done = scan.ScanAndRide(ride, records, count, first, &why);
    if (done == count) return BatchDone{count};
    Resume(first + done, position + uint64_t{done} * scan.length, true);
    return BatchDone{done, true};
  }
  RecordStep Single(uint32_t n, uint64_t& position) {
    Ending why = Ending::kNone;
    if (file.Read(record.data(), scan.length) != scan.length ||
        scan.Scan(record.data(), 1, n, &why) != 1) {
      Resume(n, position, true);
      return RecordStep::kStop;
    }
    if (ride != nullptr) ride->Take(record.data(), 1, n);
    position += scan.length;
    return RecordStep::kNext;
  }
  void SeekFailed(uint32_t n) {
    Resume(n, span.first + uint64_t{n - span.number} * scan.length, false);
  }

  void Walk(HalfFrontEnd& front_end) {
    if (!SeekTo(file, span.first)) {
      SeekFailed(span.number);
      end = WalkEnd::kFailed;
      return;
    }
    end = WalkRecords(file, front_end, span, *this);
  }
};

// State of one table's check.
struct TableCheck {
  TableCheck(PassContext& context, size_t i, const ScanTuning& t, DecipherPool& dp)
      : pass(context),
        state(context.state),
        fs(context.fs),
        front_end(context.front_end),
        log(context.log),
        cipher(context.cipher),
        progress_max(context.progress_max),
        index(i),
        name(state.FixFiles[i].name),
        path(state.SelectDir + PathSeparatorFor(state.SelectDir) + name),
        table(name, path,
              {state.TableCryptList[i], cipher, log, state.RecordBuffer, state.FieldHeaderBuffer}),
        tuning(t),
        pool(dp) {}

  PassContext& pass;
  // The context's members, under short names.

  RunState& state;
  FileSystem& fs;
  FrontEnd& front_end;
  Log& log;
  TableCipher& cipher;
  uint64_t& progress_max;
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

  ListEntry& entry() { return state.FixFiles[index]; }
  TableCryptInfo& crypt() { return state.TableCryptList[index]; }

  void Say(ReasonCode code, uint64_t number = 0, uint64_t other = 0) {
    entry().reasons.push_back(MakeReason(code, number, other));
  }
  void SetVerdict(Verdict verdict) {
    entry().verdict = verdict;
    front_end.EntryChanged(index);
  }
  void Select() {
    entry().selected = true;
    state.FixFilesEnabled = true;
    front_end.EntryChanged(index);
    front_end.WindowStateChanged();
  }

  bool whole_records() const { return table.autoinc_offset != 0 || table.rowversion_offset != 0; }

  void Run();
  // Returns false when the table's check ends before the record scan.
  bool Prepare();
  void ScanRecords();
  // Scans the records of `span` in two halves at once, on this thread and
  // another; returns false, having scanned nothing, where it cannot.
  bool ScanInHalves(const RecordSpan& span);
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
  if (const IoResult opened = table.Open(fs, OpenMode::kRead); !opened) {
    Say(ReasonCode::kOpenFailed, static_cast<uint64_t>(opened.error));
    Report(log, Problem::kOpenFailed, "    The file '" + name + "' could not be opened.\r\n");
    return false;
  }
  if (!table.ReadHeader()) {
    Say(ReasonCode::kHeaderUnreadable);
    Report(log, Problem::kReadFailed, "    Failure reading from file '" + name + "'.\r\n");
    return false;
  }
  if (!header.HasSignature()) {
    // One report of both lines, so that the finding carries the whole text.
    Report(log, Problem::kNotATable,
           "     Table '" + name + "' does not\r\n     appear to be an Ovindrale table.\r\n");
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
  int64_t end = table.file->Seek(0, SeekFrom::kEnd);
  if (end < 0) {
    Say(ReasonCode::kSizeUnknown);
    Report(log, Problem::kSizeUnknown,
           "    Failure retrieving the file size for the file '" + name + "'.\r\n");
    return false;
  }
  actual_size = static_cast<uint64_t>(end);
  if (header.ExpectedFileSize() != actual_size) {
    Say(ReasonCode::kSizeMismatch, actual_size, header.ExpectedFileSize());
    Select();
    table.Close();
    ReportF(log, Problem::kSizeMismatch, Where{},
            "    Filesize in header does not match actual file size.\r\n"
            "    Header.filesize: %" PRIu64 " Actual filesize: %" PRIu64 ".\r\n",
            header.ExpectedFileSize(), actual_size);
    return false;
  }
  if (!table.AllocateBuffers()) {
    Say(ReasonCode::kOutOfMemory);
    Report(log, Problem::kOutOfMemory, "    Unable to allocate memory.\r\n");
    return false;
  }
  if (LoadFieldHeaders(table) != StepOutcome::kOk) {
    Say(ReasonCode::kFieldHeadersUnreadable);
    Report(log, Problem::kFieldHeadersUnreadable, "    Error reading field headers.\r\n");
    return false;
  }
  if (!SeekTo(*table.file, header.FirstRecordOffset())) {
    Say(ReasonCode::kFirstRecordUnreachable);
    Report(log, Problem::kSeekFailed,
           "    Failure seeking to first record in file '" + name + "'.\r\n", Where{1});
    return false;
  }
  return true;
}

void TableCheck::ScanRecords() {
  const TableHeader& header = table.header;
  const uint32_t record_length = header.RecordLength();
  progress_max = uint64_t{header.RecordCount()} * 2;
  front_end.SetProgressMax(progress_max);
  const bool memo_step =
      !MemoFieldNumbers(table.field_headers.data(), header.FieldCount(), record_length).empty() &&
      fs.Exists(MemoPathFor(table.path));
  if (!memo_step) front_end.SetProgressWorkEnd(progress_max / 2);
  // The memo check takes its records as the scan hands them over, so that
  // the table is read once; an enciphered table's records are deciphered
  // only where the counters are read, and its memo check reads them again.
  if (memo_step && crypt().Encrypted == 0) {
    ride = std::make_unique<MemoRide>(table, fs, std::numeric_limits<uint64_t>::max());
  }
  scan.length = record_length;
  scan.autoinc_offset = table.autoinc_offset;
  scan.rowversion_offset = table.rowversion_offset;
  scan.whole = whole_records();
  scan.enciphers = crypt().Encrypted != 0;
  scan.clear_option_bits = state.ClearOptionBits;
  scan.enciphered = EncipheredRecordBytes(header);
  scan.body = 1 + size_t{header.ClearPrefixLength()};
  scan.cipher = &cipher;
  scan.pool = &pool;
  // Without room for a batch every record is read singly.
  if (record_length < kRecordPrefixSize || !PrepareBatch()) batch_records = 0;
  const RecordSpan span{header.FirstRecordOffset(), actual_size, record_length};
  if (ScanInHalves(span)) return;
  interrupted = WalkRecords(*table.file, front_end, span, *this) == WalkEnd::kInterrupted;
}

bool TableCheck::ScanInHalves(const RecordSpan& span) {
  const uint32_t length = span.record_length;
  if (batch_records == 0 || length == 0 || span.end <= span.first) return false;
  const uint64_t records = (span.end - span.first) / length;
  const uint64_t split_bytes = tuning.split_bytes != 0 ? tuning.split_bytes : kSplitBytes;
  if (records < 2 || records * length < split_bytes) return false;
  // Asked of the system only for a large table: a directory of many small
  // ones would pay a system call per table.
  const unsigned threads = tuning.threads != 0 ? tuning.threads : UsableProcessors();
  if (threads < 2) return false;
  const uint64_t half = records / 2;
  const RecordSpan first{span.first, span.first + half * length, length, span.number};
  const RecordSpan second{first.end, span.end, length, static_cast<uint32_t>(span.number + half)};
  std::unique_ptr<File> twin = table.file->ReadingTwin();
  if (twin == nullptr) return false;
  // Each half deciphers on its own thread.
  DecipherPool first_pool(1);
  DecipherPool second_pool(1);
  HalfScan later{*twin, second, batch_records, {}, nullptr, {}};
  later.scan.TakeSettings(scan);
  later.scan.pool = &second_pool;
  if (!later.scan.Allocate(batch_records) || !later.record.Allocate(length)) return false;
  // Without a fork the ride ends at the second half, and the memo check
  // reads that half again.
  std::unique_ptr<MemoRide> fork = ride != nullptr ? ride->Fork(second.number) : nullptr;
  later.ride = fork.get();

  HalfFrontEnd later_front;
  std::thread thread;
  try {
    thread = std::thread([&] {
      later.Walk(later_front);
      later_front.Finish();
    });
  } catch (const std::system_error&) {
    return false;
  }
  struct Joiner {
    std::thread& thread;
    HalfFrontEnd& front_end;
    ~Joiner() {
      front_end.stop = true;
      thread.join();
    }
  } joiner{thread, later_front};

  FirstHalfFrontEnd first_front(front_end, later_front);
  scan.pool = &first_pool;
  const WalkEnd first_end = WalkRecords(*table.file, first_front, first, *this);
  scan.pool = &pool;
  // A scan that ends in the first half ends as it would on one thread; the
  // second half's findings go unused.
  if (first_end != WalkEnd::kLastRecord) {
    interrupted = first_end == WalkEnd::kInterrupted;
    return true;
  }
  // The bar goes on with the second half's steps while this thread waits.
  for (uint64_t seen = 0; !later_front.Wait(seen);) {
    seen = later_front.steps();
    first_front.StepProgress(0);
    front_end.ProcessMessages();
    if (front_end.Interrupted()) later_front.stop = true;
  }
  if (later.end == WalkEnd::kInterrupted) {
    interrupted = true;
    return true;
  }
  first_front.ShowLater(later_front.steps() - (later.stepped_resume ? 1 : 0));
  scan.largest.Take(later.scan.largest);
  if (ride != nullptr) {
    if (fork != nullptr) {
      ride->Join(*fork);
    } else {
      ride->Stop();
    }
  }
  if (later.resume == 0) return true;
  if (!SeekTo(*table.file, later.resume_at)) {
    SeekFailed(later.resume);
    return true;
  }
  const RecordSpan rest{later.resume_at, span.end, length, later.resume};
  interrupted = WalkRecords(*table.file, front_end, rest, *this) == WalkEnd::kInterrupted;
  return true;
}

RecordStep TableCheck::Single(uint32_t n, uint64_t& position) {
  File* file = table.file.get();
  uint8_t prefix[kRecordPrefixSize];
  if (file->Read(prefix, kRecordPrefixSize) != kRecordPrefixSize) {
    Say(ReasonCode::kRecordUnreadable, n);
    Report(log, Problem::kReadFailed,
           "    Failure reading record header from file '" + name + "'.\r\n", Where{n});
    scan_failed = true;
    return RecordStep::kFail;
  }
  if (StopsAt(prefix[0], n)) return RecordStep::kStop;
  const uint32_t record_length = table.header.RecordLength();
  const uint64_t start = position;
  if (!whole_records()) {
    const int64_t next = file->Seek(int64_t{record_length} - kRecordPrefixSize, SeekFrom::kCurrent);
    if (next < 0) {
      SeekFailed(n);
      return RecordStep::kFail;
    }
    position = static_cast<uint64_t>(next);
    return RideAlong(n, start);
  }
  if (FetchRecord(table, n, state.RecordBuffer.data()) != StepOutcome::kOk) {
    // A table whose records could not all be read must never pass.
    Say(ReasonCode::kRecordUnreadable, n);
    scan_failed = true;
    return RecordStep::kFail;
  }
  scan.TakeCounters(state.RecordBuffer.data());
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
  Report(log, Problem::kSeekFailed, "    Failure seeking within file '" + name + "'.\r\n",
         Where{n});
  scan_failed = true;
}

bool TableCheck::StopsAt(uint8_t flags, uint32_t n) {
  if ((flags & kRecordTransaction) != 0) {
    Report(log, Problem::kTransactionBits,
           "    Detected transaction bits in records that can be cleared.\r\n", Where{n});
    Say(ReasonCode::kTransactionBits);
    Select();
    return true;
  }
  if (state.ClearOptionBits && (flags & kRecordArchive) != 0) {
    Report(log, Problem::kArchiveBit,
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
  Ending why = Ending::kNone;
  const uint32_t end = scan.ScanAndRide(ride.get(), records, count, first, &why);
  if (end == count) return BatchDone{count};
  // The record that ends the scan is stepped over and judged as a single
  // read would judge it.
  const uint8_t flags = records[size_t{end} * scan.length];
  if (why == Ending::kFlagBits) {
    StopsAt(flags, first + end);
  } else {
    ReportF(log, Problem::kRecordEncrypted, Where{first + end},
            "    Record %u is encrypted, but the table is not encrypted. Skipping record.\r\n",
            first + end);
    Say(ReasonCode::kRecordUnreadable, first + end);
    scan_failed = true;
  }
  return BatchDone{end, true};
}

void TableCheck::Run() {
  front_end.SetProgress(0);
  WriteLog(log, "\r\n*** Begin KVF Check on: " + path + " ***\r\n");
  if (!Prepare()) return;
  ScanRecords();
  if (interrupted) {
    table.Close();
    entry().interrupted = true;
    Say(ReasonCode::kScanInterrupted);
    return;
  }
  front_end.SetProgress(progress_max / 2);

  MemoStep();
  const TableHeader& header = table.header;
  const bool autoinc_low = header.NextAutoinc() < scan.largest.autoinc;
  const bool rowversion_low = header.RowVersion() < scan.largest.rowversion;
  if (autoinc_low) {
    Report(log, Problem::kAutoincLow,
           "    Autoincrement value in header is less than the largest autoincrement\r\n"
           "    value found in the table.\r\n",
           Where{-1, "NextAutoinc"});
    needs_fix = true;
  }
  if (rowversion_low) {
    Report(log, Problem::kRowversionLow,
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
    state.FixFilesEnabled = true;
    front_end.WindowStateChanged();
  } else if (scan_failed) {
    table.Close();
  } else {
    WriteLog(log, "    " + name + " passed KVF check.\r\n");
    SetVerdict(Verdict::kValid);
    table.Close();
    front_end.SetProgress(progress_max);
    front_end.ProcessMessages();
  }
}

void TableCheck::MemoStep() {
  MemoFindings found;
  const StepOutcome memo =
      MemoCheck(table, fs, front_end, MemoMode::kCheck, {.findings = &found, .ride = ride.get()});
  ride.reset();
  // Taken as no memo file, which would leave the memo pointers unchecked
  // without a word.
  if (memo == StepOutcome::kOk && fs.NotRegular(MemoPathFor(table.path)))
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
