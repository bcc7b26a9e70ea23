// The backup offered before the fix pass changes a file: the user may save a
// copy of it, choose where, or cancel the fixes for its table.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "run/front_end.h"
#include "run/step_outcome.h"

namespace corvex {

// The path the copy reads: the directory text, a separator and the file
// name; the bare file name when the directory text is empty.
std::string BackupSourcePath(const std::string& directory_text, const std::string& file_name);

// Offers a backup copy of `file_name` in `directory_text`. Returns kProblems when
// the fixes for this file are to be cancelled, kOk when they go on (whether or not
// a copy was made). A question left without an answer or interrupted
// cancels them at once (front_end.LastAnswer() says which). Logs nothing.
StepOutcome OfferBackup(FrontEnd& front_end, FileSystem& fs, const std::string& file_name,
                        const std::string& directory_text);

}  // namespace corvex
