#include "cli/undo_command.h"

#include <vector>

#include "cli/command_line.h"
#include "platform/file.h"
#include "platform/undo_journal.h"

namespace corvex::cli {

int RunUndoCommand(const std::string& journal_path, std::ostream& out, std::ostream& err) {
  std::string message;
  std::vector<UndoneFile> files;
  const UndoStatus status = UndoJournal(RealFileSystem(), journal_path, &message, &files);
  for (const UndoneFile& f : files) {
    out << (f.changed ? "restored " : "unchanged ") << f.path << "\n";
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

}  // namespace corvex::cli
