// The fix pass: repairs every selected table in list order, in place.
//
// For each selected table: leaves alone a table or memo file that is a
// link; offers a backup of the table and of its memo file; reopens the table
// for writing and checks its signature and kept password again; rewrites the
// record count the file's size gives; offers to cut the bytes past the last
// whole record; then the record repair (record_repair.cc) and the memo
// repair (the memo check in fix mode); flushes, and marks the entry fixed.
//
// Relies on: a check pass over the same list: its selection says what to
// repair, and TableCryptList, one per entry, holds the passwords that
// decipher the encrypted tables (a list of another length is an internal
// error). An undo journal or a dry run's overlay, when there is one, lies
// below the file system it is given, which every byte goes through.
//
// Leaves behind: each repaired entry FIXED and deselected; an entry whose
// steps left something a check would select again (extra bytes kept, a
// failed truncation, an autoincrement at its limit) bare and selected with
// those reasons; an entry that could not be repaired selected with a "not
// fixed" reason. Nothing of the list is judged afresh: that is a new
// check's work.

#include "passes/fix_pass.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "crypt/password_verify.h"
#include "passes/backup_offer.h"
#include "passes/memo_check.h"
#include "passes/pass_context.h"
#include "passes/record_repair.h"
#include "platform/environment.h"
#include "run/step_outcome.h"
#include "table/open_table.h"
#include "table/table_files.h"

namespace corvex {
namespace {

constexpr char kFixedText[] =
    "The files have been fixed.  It is possible that the deleted record count and indexes are "
    "also corrupt.  To fix these problems, open each file with the Ovindrale Workbench and pack "
    "each table or use the Ovindrale Access Library function OviPackTable on each table that was "
    "repaired by this utility.";

// The front end as the record repair sees it: a table that another program
// opened stops where an interrupt would stop it.
class HoldWatch final : public FrontEnd {
 public:
  HoldWatch(FrontEnd& base, FileSystem& fs) : base_(base), fs_(fs) {}
  void Notify(const Message& message) override { base_.Notify(message); }
  bool AskYesNo(const Message& message) override { return base_.AskYesNo(message); }
  bool AskSaveTarget(const std::string& directory, const std::string& proposed_name,
                     std::string* target) override {
    return base_.AskSaveTarget(directory, proposed_name, target);
  }
  bool AskPassword(const std::string& name, const std::string& message,
                   std::string* password) override {
    return base_.AskPassword(name, message, password);
  }
  AnswerState LastAnswer() override { return base_.LastAnswer(); }
  void SetProgressMax(uint64_t max) override { base_.SetProgressMax(max); }
  void SetProgress(uint64_t position) override { base_.SetProgress(position); }
  void StepProgress(uint64_t count) override { base_.StepProgress(count); }
  void SetProgressWorkEnd(uint64_t end) override { base_.SetProgressWorkEnd(end); }
  void ProcessMessages() override { base_.ProcessMessages(); }
  void TableStarted(const std::string& name, size_t n, size_t count) override {
    base_.TableStarted(name, n, count);
  }
  bool Interrupted() override { return base_.Interrupted() || fs_.HoldBroken(); }
  void WindowStateChanged() override { base_.WindowStateChanged(); }
  void EntryChanged(size_t index) override { base_.EntryChanged(index); }

 private:
  FrontEnd& base_;
  FileSystem& fs_;
};

// Gives up the holds of one table's files when the table is done.
class HoldsReleased {
 public:
  explicit HoldsReleased(FileSystem& fs) : fs_(fs) {}
  ~HoldsReleased() { fs_.ReleaseHolds(); }
  HoldsReleased(const HoldsReleased&) = delete;
  HoldsReleased& operator=(const HoldsReleased&) = delete;

 private:
  FileSystem& fs_;
};

// One selected entry's fixes.
class TableFix {
 public:
  TableFix(PassContext& pass, size_t index, const std::string& separator)
      : pass_(pass),
        index_(index),
        name_(pass.state.FixFiles[index].text()),
        table_(name_, pass.state.SelectDir + separator + name_,
               {pass.state.TableCryptList[index], pass.cipher, pass.log, pass.state.RecordBuffer,
                pass.state.FieldHeaderBuffer}) {}

  void Run();
  bool interrupted() const { return interrupted_; }

 private:
  // Once a layer above the disk refuses changes (an undo file that could
  // not be written, a held write to a file that failed, a dry run that
  // could not hold its changes), that is why the table was not fixed,
  // whatever step found it. A step whose result carries the refusal hands
  // it over; the others ask the file system, and the log gets the cause
  // after the step's own line, which would otherwise blame the table.
  void NotFixed(ReasonCode why, uint64_t error = 0, std::string refusal = {}) {
    if (refusal.empty() && why != ReasonCode::kNotFixedInterrupted) {
      refusal = pass_.fs.WriteRefusal();
      const std::string cause = "    Cause: " + refusal + ".\r\n";
      const auto& kept = entry().actions.kept;
      if (!refusal.empty() && begun_ &&
          std::none_of(kept.begin(), kept.end(),
                       [&](const Finding& f) { return f.text.find(cause) != std::string::npos; })) {
        WriteLog(pass_.log, cause);
      }
    }
    entry().reasons.push_back(refusal.empty() || why == ReasonCode::kNotFixedInterrupted
                                  ? MakeReason(why, error)
                                  : MakeReason(ReasonCode::kNotFixedRefused, 0, 0, refusal));
  }
  void Begin() {
    WriteLog(pass_.log, "\r\n*** Begin fixes for " + name_ + " ***\r\n");
    begun_ = true;
  }
  // The user stopped the run: this table stays selected, the run ends. Or
  // another program opened the table: it stays selected, and the run goes
  // on with the next.
  void Interrupt() {
    if (pass_.fs.HoldBroken() && !pass_.front_end.Interrupted()) {
      LogNamed(LogText::kFixStoppedInUse);
      entry().reasons.push_back(MakeReason(ReasonCode::kNotFixedOpenedDuringFix));
      return;
    }
    interrupted_ = true;
    NotFixed(ReasonCode::kNotFixedInterrupted);
  }
  // False, with the table left alone and the reason logged, when another
  // program has the table or its memo file open.
  bool HeldForTheFix();
  // False, with the table left alone and the reason logged, when the table
  // or its memo file is reached through a link.
  bool ReachedDirectly();
  bool OfferBackups();
  // Steps up to the record repair; false when the table is left.
  bool RepairHeader();
  // False when the truncation handle could not be opened: the table is left.
  bool OfferTruncation(uint64_t size);
  void Finish();
  void LogNamed(LogText text) { Report(pass_.log, text, {name_}); }
  ListEntry& entry() { return pass_.state.FixFiles[index_]; }
  void SetVerdict(Verdict verdict) {
    // The prefix goes before the whole entry text, as the list shows it.
    entry().name = entry().text();
    entry().verdict = verdict;
    pass_.front_end.EntryChanged(index_);
  }

  PassContext& pass_;
  const size_t index_;
  const std::string name_;
  OpenTable table_;
  uint64_t size_ = 0;
  bool interrupted_ = false;
  bool begun_ = false;  // the table's block is open in the log
  // What the finished steps leave for a check to find.
  std::vector<Reason> left_;
};

bool TableFix::ReachedDirectly() {
  // Written through, a link would change a file outside DIR, or a file
  // that another name shares; a copy of it would not be the file the link
  // shares.
  const std::string paths[] = {table_.path, MemoPathFor(table_.path)};
  for (const uint64_t memo : {0, 1}) {
    const LinkKind link = pass_.fs.LinkKindOf(paths[memo]);
    if (link == LinkKind::kNone) continue;
    const bool symbolic = link == LinkKind::kSymbolic;
    const std::string cause = std::string(memo == 0 ? "the table" : "the memo file") +
                              (symbolic ? " is a symbolic link" : " has another hard link");
    Begin();
    Report(pass_.log, symbolic ? LogText::kFixSymbolicLink : LogText::kFixHardLink,
           {paths[memo], cause});
    entry().reasons.push_back(MakeReason(
        symbolic ? ReasonCode::kNotFixedSymbolicLink : ReasonCode::kNotFixedHardLink, memo));
    return false;
  }
  return true;
}

bool TableFix::HeldForTheFix() {
  const std::string paths[] = {table_.path, MemoPathFor(table_.path)};
  bool said = false;
  for (const uint64_t memo : {0, 1}) {
    if (memo == 1 && !pass_.fs.Exists(paths[1])) continue;
    const HoldOutcome held = pass_.fs.Hold(paths[memo]);
    if (held.looked_locally && !said) {
      said = true;
      pass_.front_end.Notify({Prompt::kHoldUnchecked,
                              "'" + paths[memo] + "' cannot be leased (" + ErrorText(held.error) +
                                  "): only the processes of this host that Corvex may see were "
                                  "looked at for the table open",
                              "In use", Icon::kExclamation});
    }
    if (held.kind != HoldOutcome::kInUse) continue;
    const std::string cause =
        std::string(memo == 0 ? "the table" : "the memo file") + " is in use by another program";
    Begin();
    Report(pass_.log, LogText::kFixInUse, {paths[memo], cause});
    entry().reasons.push_back(MakeReason(ReasonCode::kNotFixedInUse));
    return false;
  }
  return true;
}

bool TableFix::OfferBackups() {
  const std::string& dir = pass_.state.SelectDir;
  const std::string memo_name = MemoPathFor(name_);
  if (OfferBackup(pass_.front_end, pass_.fs, name_, dir) == StepOutcome::kProblems ||
      (pass_.fs.Exists(MemoPathFor(table_.path)) &&
       OfferBackup(pass_.front_end, pass_.fs, memo_name, dir) == StepOutcome::kProblems)) {
    switch (pass_.front_end.LastAnswer()) {
      case AnswerState::kInterrupted:
        Interrupt();
        break;
      case AnswerState::kInputEnded:
        entry().reasons.push_back(MakeReason(ReasonCode::kCancelled));
        break;
      case AnswerState::kAnswered:
        NotFixed(ReasonCode::kNotFixedNoBackup);
        break;
    }
    return false;
  }
  return true;
}

bool TableFix::RepairHeader() {
  TableHeader& header = table_.header;
  if (const Status opened = table_.Open(pass_.fs, OpenMode::kReadWrite); !opened.ok()) {
    // Told by the system's number, which a refusal above the disk keeps.
    NotFixed(opened.os_error() == EWOULDBLOCK ? ReasonCode::kNotFixedLocked
                                              : ReasonCode::kNotFixedOpenFailed,
             static_cast<uint64_t>(opened.os_error()),
             opened.IsRefused() ? opened.message() : std::string());
    Report(pass_.log, LogText::kFixNotOpened, {table_.path, RefusalLine(opened)});
    return false;
  }
  if (!table_.ReadHeader()) {
    NotFixed(ReasonCode::kNotFixedHeaderUnreadable);
    LogNamed(LogText::kReadFailed);
    table_.Close();
    return false;
  }
  // Without the signature the file is no table, and nothing of it may be
  // rewritten as if it were one.
  if (!header.HasSignature()) {
    // One report of both lines, so that the finding carries the whole text.
    LogNamed(LogText::kNotATable);
    table_.Close();
    entry().reasons.push_back(MakeReason(ReasonCode::kNotATable));
    SetVerdict(Verdict::kNotATable);
    entry().selected = false;
    pass_.front_end.EntryChanged(index_);
    return false;
  }
  if (header.IsEncrypted() &&
      !VerifyKeptPassword(header.PasswordMarker(), table_.crypt, table_.cipher)) {
    LogNamed(LogText::kBadPassword);
    table_.Close();
    entry().reasons.push_back(MakeReason(ReasonCode::kWrongPassword));
    SetVerdict(Verdict::kEncrypted);
    return false;
  }
  const Result<uint64_t> end = table_.file->Seek(0, SeekFrom::kEnd);
  if (!end.ok()) {
    NotFixed(ReasonCode::kNotFixedSizeUnknown);
    LogNamed(LogText::kSizeUnknown);
    table_.Close();
    return false;
  }
  size_ = *end;
  const uint32_t record_length = header.RecordLength();
  const uint64_t first = header.FirstRecordOffset();
  // A count that cannot be worked out, or that would not fit the header,
  // is never written.
  if (record_length < kRecordPrefixSize || size_ < first ||
      (size_ - first) / record_length > UINT32_MAX) {
    NotFixed(ReasonCode::kNotFixedHeaderUnfit);
    LogUnfitHeader(table_);
    table_.Close();
    return false;
  }
  const auto count = static_cast<uint32_t>((size_ - first) / record_length);
  if (count != header.RecordCount()) {
    header.SetRecordCount(count);
    if (!RewriteHeader(table_)) {
      NotFixed(ReasonCode::kNotFixedHeaderUnwritten);
      table_.Close();
      return false;
    }
    Report(pass_.log, Problem::kRecordCount, "    Successfully wrote the new KVF table header.\r\n",
           Where{-1, "RecordCount"});
  }
  size_ = table_.file->Seek(0, SeekFrom::kEnd).value_or(size_);
  table_.Close();
  return true;
}

bool TableFix::OfferTruncation(uint64_t size) {
  const uint64_t expected = table_.header.ExpectedFileSize();
  if (expected == size) return true;
  const int64_t extra = static_cast<int64_t>(size - expected);
  const bool wanted = pass_.front_end.AskYesNo(
      {Prompt::kExtraBytes,
       "The file '" + name_ + "' has " + std::to_string(extra) +
           " extra bytes that cannot be attributed to a record.  Do you want to truncate those "
           "bytes?",
       "File Seek Failure", Icon::kQuestion});
  // The count rewritten before the question stays: it fits the file.
  if (pass_.front_end.LastAnswer() == AnswerState::kInterrupted) {
    Interrupt();
    return false;
  }
  if (!wanted) {
    left_.push_back(MakeReason(ReasonCode::kExtraBytesKept, static_cast<uint64_t>(extra)));
    return true;
  }
  std::unique_ptr<File> cut = pass_.fs.OpenShared(table_.path);
  if (!cut) {
    NotFixed(ReasonCode::kNotFixedTruncationOpen);
    LogNamed(LogText::kTruncationNotOpened);
    return false;
  }
  if (!cut->SetLength(expected)) {
    LogNamed(LogText::kTruncateFailed);
    left_.push_back(MakeReason(ReasonCode::kTruncationFailed));
  } else {
    ReportF(pass_.log, Problem::kTruncated, Where{},
            "    Successfully truncated %s to %" PRIu64 " bytes.\r\n", name_.c_str(), expected);
  }
  return true;
}

void TableFix::Run() {
  pass_.front_end.SetProgress(0);
  pass_.front_end.ProcessMessages();
  // A write that failed for the table before ended it; this one starts
  // afresh.
  pass_.fs.ForgetWriteFailure();
  if (!ReachedDirectly()) return;
  // From before its backup until it is done, the table is this program's
  // alone: a repair under a live engine corrupts it.
  const HoldsReleased release(pass_.fs);
  if (!HeldForTheFix() || !OfferBackups()) return;
  Begin();
  if (!RepairHeader()) return;
  if (!OfferTruncation(size_)) return;

  HoldWatch watch(pass_.front_end, pass_.fs);
  const RepairResult repair =
      RepairRecords(table_, pass_.fs, watch,
                    pass_.state.ClearOptionBits ? ArchiveBits::kClear : ArchiveBits::kKeep);
  const RepairOutcome repaired = repair.outcome;
  const bool record_error = repair.record_error;
  if (repair.autoinc_at_limit) left_.push_back(MakeReason(ReasonCode::kAutoincAtLimit));
  if (repaired == RepairOutcome::kAbandoned) {
    NotFixed(ReasonCode::kNotFixedRecordsUnrepaired);
    return;
  }
  if (repaired == RepairOutcome::kInterrupted) {
    // The memo step is skipped whole: records repaired so far are flushed.
    table_.ReleaseBuffers();
    if (!table_.file->Sync()) {
      LogNamed(LogText::kWriteFailed);
    }
    table_.Close();
    Interrupt();
    return;
  }
  pass_.progress_max = uint64_t{table_.header.RecordCount()} * 2;
  pass_.front_end.SetProgress(pass_.progress_max / 2);
  const StepOutcome memo = MemoCheck(table_, pass_.fs, pass_.front_end, MemoMode::kFix);
  table_.ReleaseBuffers();
  if (memo == StepOutcome::kFailed || record_error) {
    NotFixed(record_error ? ReasonCode::kNotFixedRecordUnrepaired
                          : ReasonCode::kNotFixedMemoUnrepaired);
    table_.Close();
    return;
  }
  Finish();
}

void TableFix::Finish() {
  // What was changed must be on disk before the table is called fixed.
  if (!table_.file->Sync()) {
    NotFixed(ReasonCode::kNotFixedUnflushed);
    LogNamed(LogText::kWriteFailed);
    table_.Close();
    return;
  }
  // The steps finished, but what they left a check would select again: the
  // entry stays as the check left it, with what is left as its reasons.
  entry().selected = !left_.empty();
  entry().reasons = left_;
  const std::string line = "*** Finished fixes for " + name_ + ".\r\n";
  if (left_.empty()) entry().verdict = Verdict::kFixed;
  pass_.front_end.EntryChanged(index_);
  WriteLog(pass_.log, line);
  table_.Close();
  pass_.front_end.SetProgress(pass_.progress_max);
  pass_.front_end.ProcessMessages();
}

}  // namespace

void RunFixPass(RunState& state, FileSystem& fs, FrontEnd& front_end) {
  const ListingHold listing(fs, state.SelectDir);
  const std::string separator = PathSeparatorFor(state.SelectDir);
  Log log;
  if (!ReopenLog(state.LogInfo, fs, front_end, &log)) return;
  if (state.TableCryptList.size() != state.FixFiles.size()) {
    Report(log, Problem::kInternalError,
           "     Internal Corvex error, code: -10. Please report this error to Ovindrale "
           "Support.\r\n");
    log.handle.reset();
    front_end.Notify({Prompt::kInternalError,
                      "Corvex encountered an internal error, code: -10.\r\nPlease report this "
                      "error to Ovindrale Support.\r\nCorvex must be restarted.",
                      "Internal Error", Icon::kStop});
    return;
  }
  state.FixFilesEnabled = false;
  front_end.WindowStateChanged();

  TableCipher cipher{};
  PassContext pass{state, fs, front_end, log, cipher};
  size_t count = 0;
  for (const ListEntry& entry : state.FixFiles) count += entry.selected ? 1 : 0;
  size_t n = 0;
  state.Interrupted = false;
  for (size_t i = 0; i < state.FixFiles.size() && !state.Interrupted; ++i) {
    if (!state.FixFiles[i].selected) continue;
    if (front_end.Interrupted()) {
      state.Interrupted = true;
      break;
    }
    front_end.TableStarted(state.FixFiles[i].text(), ++n, count);
    state.FixFiles[i].actions.Clear();
    log.reports = &state.FixFiles[i].actions;
    TableFix fix(pass, i, separator);
    fix.Run();
    log.reports = nullptr;
    state.Interrupted = fix.interrupted();
  }
  front_end.SetProgress(pass.progress_max);
  if (state.Interrupted) {
    WriteLog(log, kInterruptedLine);
    log.handle.reset();
    return;
  }
  log.handle.reset();
  front_end.Notify({Prompt::kFixed, kFixedText, "Fixed", Icon::kInformation});
}

}  // namespace corvex
