// What the passes share across a run: the window's controls and members that
// the check and fix passes read and leave behind. The wizard window and the
// command line each own one and hand it to the passes.
#pragma once

#include <string>
#include <vector>

#include "run/log_file.h"
#include "run/problems.h"
#include "crypt/table_crypt_info.h"
#include "platform/zero_buffer.h"

namespace corvex {

// Verdict prefixes of list entries.
inline constexpr char kPrefixValid[] = "VALID     ";
inline constexpr char kPrefixInvalid[] = "INVALID KVF ";
inline constexpr char kPrefixEncrypted[] = "ENCRYPTED ";
inline constexpr char kPrefixFixed[] = "FIXED       ";

// Reason texts the front ends compare against.
inline constexpr char kReasonNoPassword[] = "no password given";
inline constexpr char kReasonWrongPassword[] = "wrong password";
// The verdict stays that of a table without memo file.
inline constexpr char kReasonMemoNotRegular[] =
    "memo file is not a regular file; its values were not checked";

// One entry of `lbFixFiles`: the table's upper-case file name, the verdict
// prefix shown before it (empty while bare), and its selection.
struct ListEntry {
  std::string name;
  std::string prefix;
  bool selected = false;
  // Why the entry is selected or left unjudged, in words for a person; the
  // passes fill it beside the log, which stays the full account.
  std::vector<std::string> reasons;
  // The pass was interrupted before it finished this table.
  bool interrupted = false;
  // The check selected it and the user left it out of the fix: it still
  // needs fixing though it is not selected.
  bool left_out = false;
  // What the check pass found, and what the fix pass did, as data.
  Reports findings;
  Reports actions;

  std::string text() const { return prefix + name; }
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
