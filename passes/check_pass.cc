// The check pass. For each table: open, header, signature, password, size
// rule, field headers, a scan of every record's flag byte and counters, the
// memo check, then the verdict. A failure of one table is logged and the
// pass goes on with the next.

#include "passes/check_pass.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "crypt/decipher_pool.h"
#include "memo/memo_format.h"
#include "passes/memo_check.h"
#include "passes/password_steps.h"
#include "platform/environment.h"
#include "run/progress_batch.h"
#include "table/record_io.h"

namespace corvex {
namespace {

// A batch's records at most, by their bytes: the enciphered ones are
// deciphered into a buffer of this size.
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

// State of one table's check.
struct TableCheck {
  TableCheck(RunState& s, FileSystem& f, FrontEnd& fe, Log& l, TableCipher& c, uint64_t& pm,
             size_t i, std::string n, std::string p, const ScanTuning& t, DecipherPool& dp)
      : state(s),
        fs(f),
        front_end(fe),
        log(l),
        cipher(c),
        progress_max(pm),
        index(i),
        name(n),
        path(p),
        table(std::move(n), std::move(p), s.TableCryptList[i], c, l, s.RecordBuffer,
              s.FieldHeaderBuffer),
        tuning(t),
        pool(dp) {}

  RunState& state;
  FileSystem& fs;
  FrontEnd& front_end;
  Log& log;
  TableCipher& cipher;
  uint64_t& progress_max;  // the bar's maximum, kept across tables like the window's bar
  size_t index;
  const std::string name;
  const std::string path;
  OpenTable table;

  uint64_t actual_size = 0;
  uint32_t max_autoinc = 0;
  uint64_t max_rowversion = 0;
  bool scan_failed = false;
  bool needs_fix = false;
  bool stopped = false;  // the record scan ended before the last record
  bool interrupted = false;

  const ScanTuning& tuning;
  DecipherPool& pool;
  uint64_t batch_records = 0;
  ZeroBuffer deciphered;  // a batch's enciphered records, deciphered
  std::unique_ptr<CipherUnit[]> units;

  ListEntry& entry() { return state.FixFiles[index]; }
  TableCryptInfo& crypt() { return state.TableCryptList[index]; }

  void Reason(std::string text) { entry().reasons.push_back(std::move(text)); }
  void SetVerdict(const char* prefix) {
    entry().prefix = prefix;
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
  // Logs and marks the table when a record's flag byte ends the scan.
  bool StopsAt(uint8_t flags, uint32_t n);
  void TakeCounters(const uint8_t* record);
  bool PrepareBatch();
  // Scans `count` records lying in memory from record `first` on; returns
  // how many were scanned to their end (fewer when one ended the scan).
  uint64_t ScanBatch(const uint8_t* records, uint32_t count, uint32_t first,
                     ProgressBatch& progress);
  void MemoStep();
};

std::string OpenFailureReason(int error) {
  if (error == EWOULDBLOCK) return "could not be opened: locked by another program";
  if (error == 0) return "could not be opened";
  return std::string("could not be opened: ") + std::strerror(error);
}

std::string Count(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string MemoReason(const MemoFindings& found) {
  std::string text;
  auto add = [&text](uint32_t n, const char* one, const char* many) {
    if (n == 0) return;
    text += (text.empty() ? "memo: " : ", ") + Count(n, one, many);
  };
  // The records the log names; where it could name only the later owner of
  // each block, those.
  add(found.sharing_records != 0 ? found.sharing_records : found.shared_values,
      "record shares blocks", "records share blocks");
  add(found.past_end, "pointer past the end", "pointers past the end");
  add(found.in_header, "pointer into the header", "pointers into the header");
  add(found.bad_free_entries, "bad free-list entry", "bad free-list entries");
  add(found.broken_chains, "broken free-list chain", "broken free-list chains");
  return text.empty() ? "memo file needs repair" : text;
}

bool TableCheck::Prepare() {
  const TableHeader& header = table.header;
  errno = 0;
  if (!table.Open(fs, OpenMode::kRead)) {
    Reason(OpenFailureReason(errno));
    Report(log, Problem::kOpenFailed, "    The file '" + name + "' could not be opened.\r\n");
    return false;
  }
  if (!table.ReadHeader()) {
    Reason("the header could not be read");
    Report(log, Problem::kReadFailed, "    Failure reading from file '" + name + "'.\r\n");
    return false;
  }
  if (!header.HasSignature()) {
    // One report of both lines, so that the finding carries the whole text.
    Report(log, Problem::kNotATable,
           "     Table '" + name + "' does not\r\n     appear to be an Ovindrale table.\r\n");
    Reason("not a table");
    SetVerdict(kPrefixInvalid);
    return false;
  }
  if (header.IsEncrypted()) {
    crypt().Encrypted = 1;
    crypt().FieldHeadersEncrypted = header.FieldHeadersEncrypted() ? 1 : 0;
    const PasswordOutcome outcome =
        VerifyPasswordWithPrompt(name, header, crypt(), cipher, log, front_end);
    if (outcome != PasswordOutcome::kAccepted) {
      Reason(outcome == PasswordOutcome::kRejected ? kReasonWrongPassword : kReasonNoPassword);
      SetVerdict(kPrefixEncrypted);
      return false;
    }
  }
  int64_t end = table.file->Seek(0, SeekFrom::kEnd);
  if (end < 0) {
    Reason("the file size could not be read");
    Report(log, Problem::kSizeUnknown,
           "    Failure retrieving the file size for the file '" + name + "'.\r\n");
    return false;
  }
  actual_size = static_cast<uint64_t>(end);
  if (header.ExpectedFileSize() != actual_size) {
    Reason("file size " + std::to_string(actual_size) + " bytes, the header says " +
           std::to_string(header.ExpectedFileSize()));
    Select();
    table.Close();
    ReportF(log, Problem::kSizeMismatch, Where{},
            "    Filesize in header does not match actual file size.\r\n"
            "    Header.filesize: %" PRIu64 " Actual filesize: %" PRIu64 ".\r\n",
            header.ExpectedFileSize(), actual_size);
    return false;
  }
  if (!table.AllocateBuffers()) {
    Reason("out of memory");
    Report(log, Problem::kOutOfMemory, "    Unable to allocate memory.\r\n");
    return false;
  }
  if (LoadFieldHeaders(table) != Status::kOk) {
    Reason("the field headers could not be read");
    Report(log, Problem::kFieldHeadersUnreadable, "    Error reading field headers.\r\n");
    return false;
  }
  if (!SeekTo(*table.file, header.FirstRecordOffset())) {
    Reason("the first record could not be reached");
    Report(log, Problem::kSeekFailed,
           "    Failure seeking to first record in file '" + name + "'.\r\n", Where{1});
    return false;
  }
  return true;
}

void TableCheck::ScanRecords() {
  const TableHeader& header = table.header;
  File* file = table.file.get();
  const uint32_t record_length = header.RecordLength();
  uint64_t position = header.FirstRecordOffset();
  uint32_t n = 1;
  progress_max = uint64_t{header.RecordCount()} * 2;
  front_end.SetProgressMax(progress_max);
  const bool memo_step =
      !MemoFieldNumbers(table.field_headers.data(), header.FieldCount(), record_length).empty() &&
      fs.Exists(MemoPathFor(table.path));
  if (!memo_step) front_end.SetProgressWorkEnd(progress_max / 2);
  ProgressBatch progress(front_end);
  // Records that lie wholly in the file's read buffer are taken from it in
  // place, a batch at a time; any other record (one crossing the buffer's
  // edge, or every record when the file offers no view) is read as the
  // scan always read it.
  const bool batches = record_length >= kRecordPrefixSize && PrepareBatch();
  while (position < actual_size) {
    if (front_end.Interrupted()) {
      interrupted = true;
      return;
    }
    if (batches) {
      const BufferedBytes view = file->Buffered();
      const uint64_t whole =
          std::min<uint64_t>(view.size / record_length, (actual_size - position) / record_length);
      if (whole > 0) {
        const uint64_t taken =
            ScanBatch(view.data, static_cast<uint32_t>(std::min<uint64_t>(whole, batch_records)), n,
                      progress);
        position += taken * record_length;
        n += static_cast<uint32_t>(taken);
        if (stopped) return;
        if (!SeekTo(*file, position)) {
          Reason("record " + std::to_string(n) + " could not be reached");
          Report(log, Problem::kSeekFailed, "    Failure seeking within file '" + name + "'.\r\n",
                 Where{n});
          scan_failed = true;
          return;
        }
        continue;
      }
    }
    progress.Step();
    uint8_t prefix[kRecordPrefixSize];
    if (file->Read(prefix, kRecordPrefixSize) != kRecordPrefixSize) {
      Reason("record " + std::to_string(n) + " could not be read");
      Report(log, Problem::kReadFailed,
             "    Failure reading record header from file '" + name + "'.\r\n", Where{n});
      scan_failed = true;
      return;
    }
    if (StopsAt(prefix[0], n)) return;
    if (!whole_records()) {
      int64_t next = file->Seek(int64_t{record_length} - kRecordPrefixSize, SeekFrom::kCurrent);
      if (next < 0) {
        Reason("record " + std::to_string(n) + " could not be reached");
        Report(log, Problem::kSeekFailed, "    Failure seeking within file '" + name + "'.\r\n",
               Where{n});
        scan_failed = true;
        return;
      }
      position = static_cast<uint64_t>(next);
      continue;
    }
    if (FetchRecord(table, n, state.RecordBuffer.data()) != Status::kOk) {
      // A table whose records could not all be read must never pass.
      Reason("record " + std::to_string(n) + " could not be read");
      scan_failed = true;
      return;
    }
    TakeCounters(state.RecordBuffer.data());
    position += record_length;
    ++n;
  }
}

bool TableCheck::StopsAt(uint8_t flags, uint32_t n) {
  if ((flags & kRecordTransaction) != 0) {
    Report(log, Problem::kTransactionBits,
           "    Detected transaction bits in records that can be cleared.\r\n", Where{n});
    Reason("transaction bits left in records");
    Select();
    stopped = true;
    return true;
  }
  if (state.ClearOptionBits && (flags & kRecordArchive) != 0) {
    Report(log, Problem::kArchiveBit,
           "    Detected archive bits in records that could be cleared.\r\n"
           "    This is not corruption, but they can be cleared to avoid\r\n"
           "    errors if the table is opened by an older server.\r\n",
           Where{n});
    Reason("archive bits in records");
    Select();
    stopped = true;
    return true;
  }
  return false;
}

void TableCheck::TakeCounters(const uint8_t* record) {
  if (table.autoinc_offset != 0) {
    uint32_t value = GetU32LE(record + table.autoinc_offset);
    if (value > max_autoinc) max_autoinc = value;
  }
  if (table.rowversion_offset != 0) {
    uint64_t value = GetU64LE(record + table.rowversion_offset);
    if (value > max_rowversion) max_rowversion = value;
  }
}

bool TableCheck::PrepareBatch() {
  const uint32_t record_length = table.header.RecordLength();
  batch_records = tuning.batch_records != 0 ? tuning.batch_records
                                            : std::max<uint64_t>(1, kBatchBytes / record_length);
  // Only enciphered records need room of their own: the others are read in
  // the file's buffer. Without that room every record is read singly.
  if (!whole_records() || crypt().Encrypted == 0) return true;
  if (!deciphered.Allocate(batch_records * record_length)) return false;
  units.reset(new (std::nothrow) CipherUnit[batch_records]);
  return units != nullptr;
}

uint64_t TableCheck::ScanBatch(const uint8_t* records, uint32_t count, uint32_t first,
                               ProgressBatch& progress) {
  const TableHeader& header = table.header;
  const uint32_t record_length = header.RecordLength();
  // The records up to the first that ends the scan are the batch; that one
  // is stepped over and judged as a single read would judge it.
  uint32_t end = 0;
  int ending = 0;  // 1: flag bits end the scan, 2: an enciphered record in a plain table
  for (; end < count; ++end) {
    const uint8_t flags = records[size_t{end} * record_length];
    if ((flags & kRecordTransaction) != 0 ||
        (state.ClearOptionBits && (flags & kRecordArchive) != 0)) {
      ending = 1;
      break;
    }
    if (whole_records() && crypt().Encrypted == 0 && (flags & kRecordEncrypted) != 0) {
      ending = 2;
      break;
    }
  }
  if (whole_records()) {
    const uint16_t enciphered = EncipheredRecordBytes(header);
    const size_t body = 1 + size_t{header.ClearPrefixLength()};
    const bool deciphers = crypt().Encrypted != 0 && enciphered != 0;
    if (deciphers) {
      size_t unit_count = 0;
      for (uint32_t k = 0; k < end; ++k) {
        const uint8_t* record = records + size_t{k} * record_length;
        if ((record[0] & kRecordEncrypted) == 0) continue;
        uint8_t* out = deciphered.data() + size_t{k} * record_length;
        std::memcpy(out, record, record_length);
        units[unit_count++] =
            CipherUnit{first + k, out + body, out + body, static_cast<int32_t>(enciphered)};
      }
      pool.Run(cipher, units.get(), unit_count);
    }
    for (uint32_t k = 0; k < end; ++k) {
      const size_t at = size_t{k} * record_length;
      const bool was_enciphered = deciphers && (records[at] & kRecordEncrypted) != 0;
      TakeCounters(was_enciphered ? deciphered.data() + at : records + at);
    }
  }
  if (end == count) {
    progress.Step(count);
    return count;
  }
  progress.Step(end + 1);
  const uint8_t flags = records[size_t{end} * record_length];
  if (ending == 1) {
    StopsAt(flags, first + end);
  } else {
    ReportF(log, Problem::kRecordEncrypted, Where{first + end},
            "    Record %u is encrypted, but the table is not encrypted. Skipping record.\r\n",
            first + end);
    Reason("record " + std::to_string(first + end) + " could not be read");
    scan_failed = true;
    stopped = true;
  }
  return end;
}

void TableCheck::Run() {
  front_end.SetProgress(0);
  WriteLog(log, "\r\n*** Begin KVF Check on: " + path + " ***\r\n");
  if (!Prepare()) return;
  ScanRecords();
  if (interrupted) {
    table.Close();
    entry().interrupted = true;
    Reason("not checked to the end: interrupted");
    return;
  }
  front_end.SetProgress(progress_max / 2);

  MemoStep();
  const TableHeader& header = table.header;
  const bool autoinc_low = header.NextAutoinc() < max_autoinc;
  const bool rowversion_low = header.RowVersion() < max_rowversion;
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
    Reason("autoincrement and rowversion counters below the largest values");
  } else if (autoinc_low) {
    Reason("autoincrement counter below the largest value");
  } else if (rowversion_low) {
    Reason("rowversion counter below the largest value");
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
    SetVerdict(kPrefixValid);
    table.Close();
    front_end.SetProgress(progress_max);
    front_end.ProcessMessages();
  }
}

void TableCheck::MemoStep() {
  MemoFindings found;
  const Status memo = MemoCheck(table, fs, front_end, false, {}, &found);
  // Taken as no memo file, which would leave the memo pointers unchecked
  // without a word.
  if (memo == Status::kOk && fs.NotRegular(MemoPathFor(table.path))) Reason(kReasonMemoNotRegular);
  if (memo == Status::kOk) return;
  needs_fix = true;
  Reason(memo == Status::kFailed ? "memo file could not be checked" : MemoReason(found));
}

}  // namespace

std::vector<std::string> EntryNames(const std::vector<std::string>& file_names) {
  std::map<std::string, int> uses;
  for (const std::string& name : file_names) ++uses[AsciiUpper(name)];
  std::vector<std::string> entries;
  entries.reserve(file_names.size());
  for (const std::string& name : file_names) {
    std::string upper = AsciiUpper(name);
    // Two names one upper-case form: each keeps its spelling, so each file
    // is opened, logged and fixed under its own name.
    entries.push_back(uses[upper] > 1 ? name : std::move(upper));
  }
  return entries;
}

void RunCheckPass(RunState& state, FileSystem& fs, FrontEnd& front_end, const ScanTuning& tuning) {
  const std::string& dir = state.SelectDir;
  const ListingHold listing(fs, dir);
  Log log = CreateLog(state.LogInfo, state.LogLimit, fs, front_end);
  const std::string sep = PathSeparatorFor(dir);

  state.FixFiles.clear();
  state.Interrupted = false;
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
  DecipherPool pool(tuning.threads);
  uint64_t progress_max = 0;
  bool interrupted = false;
  for (size_t i = 0; i < state.FixFiles.size(); ++i) {
    ListEntry& entry = state.FixFiles[i];
    if (interrupted || front_end.Interrupted()) {
      interrupted = true;
      entry.interrupted = true;
      entry.reasons.push_back("not checked: interrupted");
      continue;
    }
    const std::string name = entry.name;
    front_end.TableStarted(name, i + 1, state.FixFiles.size());
    log.reports = &entry.findings;
    TableCheck check{state, fs,   front_end,        log,    cipher, progress_max,
                     i,     name, dir + sep + name, tuning, pool};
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
  front_end.SetProgress(progress_max);
}

}  // namespace corvex
