// What the passes share across a run: the window's controls and members that
// the check and fix passes read and leave behind. The wizard window and the
// command line each own one and hand it to the passes.
#pragma once

#include <string>
#include <vector>

#include "platform/zero_buffer.h"
#include "run/log_file.h"
#include "run/problems.h"
#include "run/table_crypt_info.h"
#include "run/verdict.h"

namespace corvex {

// One entry of `lbFixFiles`: the table's upper-case file name, the verdict
// shown before it (none while bare), and its selection.
struct ListEntry {
  std::string name;
  Verdict verdict = Verdict::kNone;
  bool selected = false;
  // Why the entry is selected or left unjudged; the passes fill it beside
  // the log, which stays the full account.
  std::vector<Reason> reasons;
  // The pass was interrupted before it finished this table.
  bool interrupted = false;
  // The check selected it and the user left it out of the fix: it still
  // needs fixing though it is not selected.
  bool left_out = false;
  // What the check pass found, and what the fix pass did, as data.
  Reports findings;
  Reports actions;

  const char* prefix() const { return VerdictPrefix(verdict); }
  std::string text() const { return prefix() + name; }
};

struct RunState {
  std::string SelectDir;              // `eSelectDir`
  std::vector<std::string> FileList;  // `FileListBox1`: names as found on disk
  LogLimitOption LogLimit;            // `chkLimitLogfile` + `eLogfileSize`
  bool ClearOptionBits = false;       // `cbClearOptionBits`

  std::vector<ListEntry> FixFiles;  // `lbFixFiles`
  bool FixFilesEnabled = false;     // `bFixFiles`
  bool ViewLogfileVisible = false;  // `bViewLogfile`
  bool Interrupted = false;         // the last pass stopped early at the user's request

  LogState LogInfo;
  std::vector<TableCryptInfo> TableCryptList;
  ZeroBuffer RecordBuffer;
  ZeroBuffer FieldHeaderBuffer;
};

}  // namespace corvex
