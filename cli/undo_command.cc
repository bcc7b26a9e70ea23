#include "cli/undo_command.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "cli/command_line.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "safety/undo_journal.h"

namespace corvex::cli {
namespace {

int Undo(const std::string& journal_path, std::ostream& out, std::ostream& err) {
  std::string message;
  std::string note;
  std::vector<UndoneFile> files;
  const UndoStatus status = UndoJournal(RealFileSystem(), journal_path, &message, &files, &note);
  if (!note.empty()) err << "corvex: note: " << note << "\n";
  // The fix opened files by their list entries' upper-case names; the user
  // knows them as spelled on disk.
  for (const UndoneFile& f : files) {
    out << (f.changed ? "restored " : "unchanged ") << ResolvePath(f.path) << "\n";
  }
  switch (status) {
    case UndoStatus::kRestored:
      if (files.empty()) out << message << "\n";
      return 0;
    case UndoStatus::kNotAJournal:
      err << "corvex: " << message << "\n";
      return kExitUsage;
    case UndoStatus::kRefused:
    case UndoStatus::kFailed:
      break;
  }
  err << "corvex: " << message << "\n";
  return kExitUnjudged;
}

}  // namespace

int RunUndoCommand(const std::string& journal_path, std::ostream& out, std::ostream& err) {
  // An undo stopped part way leaves files neither as fixed nor as before:
  // Ctrl-C, SIGTERM and SIGHUP wait for it to end, and then show in the status.
  CatchInterrupts();
  const int status = Undo(journal_path, out, err);
  if (!InterruptRequested()) return status;
  err << "corvex: interrupted; the undo was finished first\n";
  return status | kExitInterrupted;
}

bool UndoFileInsideDir(const std::string& undo_file, const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path where = fs::weakly_canonical(fs::absolute(undo_file, error), error);
  if (error) return false;
  const fs::path top = fs::weakly_canonical(fs::absolute(dir, error), error);
  if (error) return false;
  auto a = top.begin();
  auto b = where.begin();
  for (; a != top.end(); ++a, ++b) {
    if (a->empty()) continue;  // a trailing separator
    if (b == where.end() || *a != *b) return false;
  }
  return b != where.end();
}

}  // namespace corvex::cli
