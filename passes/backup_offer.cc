// The backup offer of the fix pass: before a table or its memo file is
// changed, the user may save a copy of it, choose where, or cancel the
// fixes for that table.
//
// Relies on: coming before the first change to the table, so that a copy
// holds the file as the check judged it.
//
// Leaves behind: a copy where the user chose, or none; nothing in the log.
// An unanswered or interrupted question cancels the table's fixes.

#include "passes/backup_offer.h"

#include <cerrno>
#include <cstdio>

#include "platform/environment.h"
#include "run/step_outcome.h"

namespace corvex {

std::string BackupSourcePath(const std::string& directory_text, const std::string& file_name) {
  // The separator goes in even after a trailing one: the doubled separator
  // names the same file, and the copy error shows the path as it was built.
  return directory_text.empty() ? file_name : directory_text + kPathSeparator + file_name;
}

StepOutcome OfferBackup(FrontEnd& front_end, FileSystem& fs, const std::string& file_name,
                        const std::string& directory_text) {
  const std::string title = "Backup File";
  // No answer to any of these questions may lead to a change.
  const auto left = [&front_end] { return front_end.LastAnswer() != AnswerState::kAnswered; };
  const bool wanted = front_end.AskYesNo(
      {Prompt::kBackupOffer,
       "Corvex may make changes to '" + file_name + "'. Would you like to save a backup copy?",
       title, Icon::kQuestion});
  if (left()) return StepOutcome::kProblems;
  if (!wanted) return StepOutcome::kOk;
  std::string target;
  const bool chosen = front_end.AskSaveTarget(directory_text, file_name + ".bak", &target);
  if (front_end.LastAnswer() == AnswerState::kInterrupted) return StepOutcome::kProblems;
  if (!chosen) {
    const bool cancel = front_end.AskYesNo({Prompt::kSaveCancelled,
                                            "Backup canceled. Do you wish to cancel fixes for "
                                            "this file?",
                                            title, Icon::kQuestion});
    return cancel || left() ? StepOutcome::kProblems : StepOutcome::kOk;
  }
  const std::string source = BackupSourcePath(directory_text, file_name);
  int error = 0;
  // A copy whose name a power cut could take while the fix it was made for
  // survives is no backup: its directory is synced before the fix goes on.
  if (fs.Copy(source, target, &error)) {
    if (fs.SyncDirectory(DirectoryOf(target))) return StepOutcome::kOk;
    error = errno;
  }

  front_end.Notify(
      {Prompt::kCopyError, "copy " + source + " " + target, "Copy Error:", Icon::kNone});
  char error_title[32];
  std::snprintf(error_title, sizeof error_title, "Error %ld", static_cast<long>(error));
  const bool cancel = front_end.AskYesNo(
      {Prompt::kCopyFailed,
       "Error backing up file '" + target + "'.  Do you wish to cancel fixes for this file?",
       error_title, Icon::kQuestion});
  return cancel || left() ? StepOutcome::kProblems : StepOutcome::kOk;
}

}  // namespace corvex
