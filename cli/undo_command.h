// `corvex undo FILE`: takes a fix back from its undo file.
#pragma once

#include <ostream>
#include <string>

namespace corvex::cli {

// Restores the files the undo file names to what they held before the fix.
// Returns 0 when they are as before the fix (a line per file on `out`), 8
// when the undo was refused or failed, 16 when `journal_path` is no undo
// file; the reason goes to `err`. Ctrl-C, SIGTERM and SIGHUP are held until the
// undo ends, and then add 32.
int RunUndoCommand(const std::string& journal_path, std::ostream& out, std::ostream& err);

// Whether `undo_file` would lie in `dir` or below it, links resolved as far
// as they exist: there whoever owns the directory could replace the journal
// before undo reads it.
bool UndoFileInsideDir(const std::string& undo_file, const std::string& dir);

}  // namespace corvex::cli
