// The narrow interface between the passes and whoever drives them (the
// wizard window or the command line). A pass asks and reports through it and
// never knows which front end it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/status.h"

namespace corvex {

// Which question or notice a pass raises. A front end answers each kind on
// its own (an option may answer one kind and leave the others to the user),
// the way a filesystem checker keys its answers to its problem table.
enum class Prompt {
  kLogCreateFailed,  // notice: the log cannot be created
  kLogFailure,       // Yes/No: go on fixing without a log?
  kBackupOffer,      // Yes/No: save a backup copy of a file?
  kSaveCancelled,    // Yes/No: the save dialog was cancelled; cancel fixes?
  kCopyError,        // notice, no icon: the copy command that failed
  kCopyFailed,       // Yes/No: the copy failed; cancel fixes?
  kExtraBytes,       // Yes/No: truncate bytes that make no whole record?
  kInternalError,    // notice
  kFixed,            // notice: the closing message of a fix run
  kHoldUnchecked,    // notice: a table could not be held, only looked for in use
};

// The icon of a message box. kNone: a box without an icon.
enum class Icon { kNone, kQuestion, kExclamation, kStop, kInformation };

// How the last question (a Yes/No box or the save dialog) was left.
enum class AnswerState {
  kAnswered,
  // Its input ended before an answer: the answer returned is the one that
  // changes least, and a backup offer left so cancels its table's fixes.
  kInputEnded,
  // The user asked to stop while it waited: the pass ends the run there.
  kInterrupted,
};

struct Message {
  Prompt kind;
  std::string text;
  std::string title;
  Icon icon;
  // The failure the notice is about, where one is known (the log's
  // creation): a front end may add its cause to the fixed text.
  Status cause{};
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // An OK-only message box.
  virtual void Notify(const Message& message) = 0;

  // A Yes/No question; true for Yes.
  virtual bool AskYesNo(const Message& message) = 0;

  // The save-file dialog of a backup offer, opened in `directory` with
  // `proposed_name` filled in. Returns true with the chosen path in
  // `*target`, false when the user cancels.
  virtual bool AskSaveTarget(const std::string& directory, const std::string& proposed_name,
                             std::string* target) = 0;

  // The table password dialog for the list entry `name`, showing `message`.
  // Returns true for OK with the text as typed in `*password` (UTF-8,
  // uncut); false for Cancel or close.
  virtual bool AskPassword(const std::string& name, const std::string& message,
                           std::string* password) = 0;

  // How the last AskYesNo or AskSaveTarget was left.
  virtual AnswerState LastAnswer() { return AnswerState::kAnswered; }

  // The progress bar: maximum, absolute position, and `count` steps at once
  // (the position after them is that after `count` single steps). The
  // passes step in batches of many records, not once per record.
  virtual void SetProgressMax(uint64_t max) = 0;
  virtual void SetProgress(uint64_t position) = 0;
  virtual void StepProgress(uint64_t count) = 0;
  // Of the maximum just set, the table's work ends at `end`: the positions
  // past it will be skipped at once (a table without a memo file has no
  // memo step). A bar that shows the work rather than the positions may draw
  // `end` as full.
  virtual void SetProgressWorkEnd(uint64_t /*end*/) {}

  // Lets the front end handle pending events (window repaint, cancel keys).
  // The passes call it once per batch of progress steps.
  virtual void ProcessMessages() {}

  // A pass starts on the table `name`, the `n`th of the `count` it works on.
  virtual void TableStarted(const std::string& /*name*/, size_t /*n*/, size_t /*count*/) {}

  // True once the user asked to stop. Passes test it only where stopping
  // leaves every file consistent: between tables and between records.
  virtual bool Interrupted() { return false; }

  // The run's window state changed: Fix enabled or not, View Logfile shown.
  virtual void WindowStateChanged() {}

  // The list of entries changed (text or selection) at `index`; SIZE_MAX:
  // the whole list was rebuilt.
  virtual void EntryChanged(size_t /*index*/) {}
};

}  // namespace corvex
